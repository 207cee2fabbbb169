// tablajoin_machine [THREADS | --trip]: the machine's own speedup from one thread to
// THREADS (by default the CPUs this process may run on), at three kinds of
// work, as the ceiling for a program's: arithmetic in registers, writes
// streaming through memory already touched, and the first touch of fresh
// memory (the kernel's faults and clearing, and on a virtual machine the
// host's). Each thread does the same job; a speedup is THREADS times one
// thread's time over the time of THREADS at once, so 1 means that the
// threads only took turns. Then how many times slower a thread reads 4
// MiB that another CPU has just written than 4 MiB it wrote itself: where
// CPUs share no cache, every handoff of data between workers goes through
// memory, and a run on one core, whose data stays in its cache from one
// step to the next, gains that much over one spread across two. Last, the
// ceiling for a program pinned first to the first CPU and then given them
// all, as the bench's runs are: the sum of each CPU's speed at arithmetic,
// all of them busy at once, over the first's alone. On a shared host one
// CPU can be half again as slow as another for minutes, and two can share
// one of the host's cores, by what their neighbours there do, so the
// ceiling to two moves between about 1 and 2.5, where the speedup above,
// whose single thread runs wherever the scheduler puts it, cannot show a
// slow first CPU. Last, how long a cache line written on the first CPU
// takes to reach the second: on a host whose processors are built of
// chiplets, each with a cache of its own, two CPUs of a virtual machine
// may sit on one chiplet (tens of nanoseconds) or on two (a few hundred),
// and the host moves them from one minute to the next. Prints "compute X
// memory Y fresh Z handoff H ceiling C trip T"; with "--trip", only the
// last.
//
// On a shared virtual machine the memory figures move with the neighbours
// from one minute to the next, so the bench runs this in its turns and
// reports it beside its own speedups.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr size_t kBufferBytes = size_t{32} << 20;  // a thread's; two of them pass the L3 cache
constexpr size_t kPage = 4096;

// Where each arithmetic job leaves its result, so that it is not optimised
// away.
volatile uint64_t sink;

// Arithmetic in registers only: eight chains, so that a core keeps its
// units busy.
uint64_t Compute(uint64_t rounds = 20000000) {
  uint64_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
  for (uint64_t i = 0; i < rounds; ++i) {
    a += i;
    b ^= a;
    c += b;
    d ^= c;
    e += i;
    f ^= e;
    g += f;
    h ^= g;
  }
  return a + b + c + d + e + f + g + h;
}

void* Map(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  // As the program's own large blocks are.
  madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

// The CPUs of `set`, in order.
std::vector<int> CpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Pins the calling thread to `cpu`.
void PinTo(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Seconds for `threads` threads to run `job` once each, at once. A single
// thread runs wherever the scheduler puts it; several are pinned each to
// a CPU of `cpus` of its own, in turn, for the whole job, where the
// program only starts its workers apart: left to themselves, a new thread
// and its maker often took turns on one CPU here, and two threads came out
// at 1.0.
double Time(size_t threads, const std::vector<int>& cpus, const std::function<void(size_t)>& job) {
  cpu_set_t own;
  pthread_getaffinity_np(pthread_self(), sizeof own, &own);
  const auto start = std::chrono::steady_clock::now();
  const auto place = [&](size_t t) {
    if (threads > 1 && !cpus.empty()) PinTo(cpus[t % cpus.size()]);
  };
  std::vector<std::thread> running;
  for (size_t t = 1; t < threads; ++t) {
    running.emplace_back([&, t] {
      place(t);
      job(t);
    });
  }
  place(0);
  job(0);
  for (std::thread& thread : running) thread.join();
  const auto end = std::chrono::steady_clock::now();
  pthread_setaffinity_np(pthread_self(), sizeof own, &own);
  return std::chrono::duration<double>(end - start).count();
}

// THREADS times one thread's time over that of THREADS, the better of three
// tries of each, so that a single interruption does not decide it.
double Speedup(size_t threads, const std::vector<int>& cpus,
               const std::function<void(size_t)>& job) {
  double one = 1e9, all = 1e9;
  for (int attempt = 0; attempt < 3; ++attempt) {
    one = std::min(one, Time(1, cpus, job));
    all = std::min(all, Time(threads, cpus, job));
  }
  return static_cast<double>(threads) * one / all;
}

// Runs `job` on a thread of its own, pinned to `cpu`.
void OnCpu(int cpu, const std::function<void()>& job) {
  std::thread thread([&] {
    PinTo(cpu);
    job();
  });
  thread.join();
}

// Seconds for a thread on `reader` to read `bytes` just written on
// `writer`, the best of ten tries.
double ReadAfterWrite(char* buffer, size_t bytes, int writer, int reader) {
  double best = 1e9;
  for (int attempt = 0; attempt < 10; ++attempt) {
    OnCpu(writer, [&] { std::memset(buffer, attempt + 1, bytes); });
    OnCpu(reader, [&] {
      const auto start = std::chrono::steady_clock::now();
      uint64_t sum = 0;
      for (size_t at = 0; at < bytes; at += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, buffer + at, sizeof word);
        sum += word;
      }
      sink = sum;
      best = std::min(
          best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
  }
  return best;
}

// How many times slower 4 MiB written on the first of `cpus` reads on the
// second than on the first; 1 with a single CPU.
double Handoff(const std::vector<int>& cpus) {
  if (cpus.size() < 2) return 1;
  constexpr size_t kBytes = size_t{4} << 20;
  std::vector<char> buffer(kBytes);
  const double here = ReadAfterWrite(buffer.data(), kBytes, cpus[0], cpus[0]);
  return ReadAfterWrite(buffer.data(), kBytes, cpus[0], cpus[1]) / here;
}

// Seconds of a short stretch of arithmetic on each of `list`'s CPUs, all
// at once, each on a thread pinned to its CPU.
std::vector<double> ComputeSecondsAtOnce(const std::vector<int>& list) {
  std::vector<double> seconds(list.size());
  std::atomic<size_t> ready{0};
  std::vector<std::thread> running;
  for (size_t k = 0; k < list.size(); ++k) {
    running.emplace_back([&, k] {
      PinTo(list[k]);
      ready.fetch_add(1);
      while (ready.load() < list.size()) {
      }
      const auto start = std::chrono::steady_clock::now();
      sink = Compute(5000000);
      seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  for (std::thread& thread : running) thread.join();
  return seconds;
}

// The most a program pinned first to the first of `cpus` and then given
// them all could gain at arithmetic: the work all of them do at once, each
// CPU's speed then over the first's alone, summed (the best of three
// tries of each).
double Ceiling(const std::vector<int>& cpus) {
  double alone = 1e9, ceiling = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    alone = std::min(alone, ComputeSecondsAtOnce({cpus[0]})[0]);
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    double sum = 0;
    for (double seconds : ComputeSecondsAtOnce(cpus)) sum += alone / seconds;
    ceiling = std::max(ceiling, sum);
  }
  return ceiling;
}

// Nanoseconds for a cache line written on the first of `cpus` to be seen
// on the second, half of a round trip between two threads pinned to them
// that pass a counter back and forth, the best of three tries of 20,000
// round trips; 0 with a single CPU.
double Trip(const std::vector<int>& cpus) {
  if (cpus.size() < 2) return 0;
  constexpr int kRoundTrips = 20000;
  double best = 1e9;
  for (int attempt = 0; attempt < 3; ++attempt) {
    alignas(64) std::atomic<int> counter{0};
    std::thread other([&] {
      PinTo(cpus[1]);
      for (int i = 0; i < kRoundTrips; ++i) {
        while (counter.load(std::memory_order_acquire) != 2 * i + 1) {
        }
        counter.store(2 * i + 2, std::memory_order_release);
      }
    });
    double seconds = 0;
    OnCpu(cpus[0], [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kRoundTrips; ++i) {
        counter.store(2 * i + 1, std::memory_order_release);
        while (counter.load(std::memory_order_acquire) != 2 * i + 2) {
        }
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    other.join();
    best = std::min(best, seconds * 1e9 / (2 * kRoundTrips));
  }
  return best;
}

}  // namespace

int main(int argc, char* argv[]) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  size_t threads =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? static_cast<size_t>(CPU_COUNT(&cpus)) : 1;
  if (argc > 1 && std::strcmp(argv[1], "--trip") == 0) {
    std::printf("trip %.0f\n", Trip(CpusOf(cpus)));
    return 0;
  }
  if (argc > 1) threads = std::strtoul(argv[1], nullptr, 10);
  if (threads < 1 || threads > 1024) {
    std::fprintf(stderr, "usage: tablajoin_machine [THREADS | --trip]\n");
    return 2;
  }
  const std::vector<int> allowed = CpusOf(cpus);
  const double compute = Speedup(threads, allowed, [](size_t) { sink = Compute(); });

  std::vector<char*> buffers(threads);
  for (char*& buffer : buffers) {
    buffer = static_cast<char*>(Map(kBufferBytes));
    std::memset(buffer, 0, kBufferBytes);
  }
  const double memory = Speedup(threads, allowed, [&](size_t t) {
    for (int pass = 1; pass <= 4; ++pass) std::memset(buffers[t], pass, kBufferBytes);
  });
  for (char* buffer : buffers) munmap(buffer, kBufferBytes);

  const double fresh = Speedup(threads, allowed, [&](size_t t) {
    char* block = static_cast<char*>(Map(kBufferBytes));
    for (size_t at = 0; at < kBufferBytes; at += kPage) block[at] = static_cast<char>(t + 1);
    munmap(block, kBufferBytes);
  });
  std::printf("compute %.2f memory %.2f fresh %.2f handoff %.2f ceiling %.2f trip %.0f\n", compute,
              memory, fresh, Handoff(allowed), Ceiling(allowed), Trip(allowed));
  return 0;
}
