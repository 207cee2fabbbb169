#include "Workers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

namespace tablajoin {
namespace {

std::atomic<size_t> worker_count{0};  // 0: not set, DefaultWorkerCount()
std::atomic<size_t> parallel_threshold{size_t{1} << 15};

// The CPUs a cgroup v2 quota allows, rounded up; 0 where there is none.
size_t CgroupCpus() {
  std::ifstream file("/sys/fs/cgroup/cpu.max");
  std::string quota;
  size_t period = 0;
  if (!(file >> quota >> period) || quota == "max" || period == 0) return 0;
  try {
    const size_t q = std::stoull(quota);
    return std::max<size_t>(1, (q + period - 1) / period);
  } catch (const std::exception&) {
    return 0;
  }
}

// The CPUs of `set`, in order.
std::vector<int> CpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// The CPUs of `allowed` but `maker`'s, where the helpers start in turn;
// none where the maker's CPU is not known.
std::vector<int> OtherCpus(const std::vector<int>& allowed, int maker) {
  std::vector<int> others;
  if (maker < 0) return others;
  for (int cpu : allowed) {
    if (cpu != maker) others.push_back(cpu);
  }
  return others;
}

// Where the threads of the pool work, so that two of them do not take
// turns on one CPU while another of the run's stands idle. The scheduler
// of a virtual machine can take a CPU whose host has it asleep for a busy
// one, and wake a thread on its waker's CPU instead: in timelines of
// two-core runs, a worker so woken shared the main thread's CPU for up to
// 35 ms, the other CPU idle, in one run of six. Each thread notes its CPU
// as it starts a task; one that has slept since it last looked and finds
// a thread of an earlier slot on the same CPU moves itself to a CPU that
// none is on, and is free again at once. The look costs a read of the CPU
// and of the slots; only a move calls the kernel, a few times in a run.
class Placement {
 public:
  // Slot 0 is the thread that makes the pool, 1.. its helpers; called
  // before any of them starts. Where the threads outnumber the CPUs, some
  // must share one, and nothing is done.
  void Open(size_t threads, const cpu_set_t& allowed) {
    allowed_cpus_ = CpusOf(allowed);
    if (threads > allowed_cpus_.size()) return;
    cpus_ = std::make_unique<std::atomic<int>[]>(threads);
    for (size_t i = 0; i < threads; ++i) cpus_[i] = -1;
    threads_ = threads;
    allowed_ = allowed;
  }
  // Makes `slot` the calling thread's.
  static void Claim(size_t slot) { own_slot = static_cast<int>(slot); }
  // Notes the calling thread's CPU, and where it has woken since it last
  // looked, moves it if that is a CPU that an earlier slot's thread is on.
  // Moves are for wakes alone: while they run, threads that the scheduler
  // brings together it parts again, and a move on a note of a CPU that
  // has since changed would be a wrong one (cross on eight cores made
  // twenty moves a run that way, and its joining took 5 ms instead of 1).
  void Check() {
    if (own_slot < 0 || !cpus_) return;
    const int cpu = sched_getcpu();
    if (cpu < 0) return;
    Note(cpu);
    if (!woke) return;
    woke = false;
    for (int slot = 0; slot < own_slot; ++slot) {
      if (cpus_[slot].load(std::memory_order_relaxed) == cpu) return MoveOff();
    }
  }
  // The calling thread goes to sleep: its CPU is free for the others.
  void Leave() {
    if (own_slot < 0 || !cpus_) return;
    cpus_[own_slot].store(-1, std::memory_order_relaxed);
    woke = true;
  }

 private:
  void Note(int cpu) {
    std::atomic<int>& mine = cpus_[own_slot];
    if (mine.load(std::memory_order_relaxed) != cpu) mine.store(cpu, std::memory_order_relaxed);
  }
  bool Taken(int cpu) const {
    for (size_t slot = 0; slot < threads_; ++slot) {
      if (cpus_[slot].load(std::memory_order_relaxed) == cpu) return true;
    }
    return false;
  }
  // To the first allowed CPU that no thread of the pool is on, if any:
  // pinned there, which moves the thread at once, and let go.
  void MoveOff() {
    for (int cpu : allowed_cpus_) {
      if (Taken(cpu)) continue;
      cpu_set_t there;
      CPU_ZERO(&there);
      CPU_SET(cpu, &there);
      if (sched_setaffinity(0, sizeof there, &there) != 0) return;
      sched_setaffinity(0, sizeof allowed_, &allowed_);
      return Note(cpu);
    }
  }

  static thread_local int own_slot;           // -1: not a thread of the pool
  static thread_local bool woke;              // slept since its last look
  std::unique_ptr<std::atomic<int>[]> cpus_;  // by slot: the CPU, or -1 while asleep; null: off
  size_t threads_ = 0;
  cpu_set_t allowed_;
  std::vector<int> allowed_cpus_;
};

thread_local int Placement::own_slot = -1;
thread_local bool Placement::woke = true;
Placement placement;

// Starts a thread that runs `body`, placed on `cpu` from its birth where
// cpu >= 0, which then lets itself run on all of `allowed`. Some
// schedulers (this one of an 8-CPU VM among them) put a new thread on its
// maker's CPU and keep it there for its first 15-30 ms: a thread that
// moved itself first waited up to 5 ms for its maker's CPU to do so, and
// two workers taking turns on one CPU that long cost a run on two cores
// up to 15 ms. Placed by its maker, it runs at once where it should, and
// nothing is left pinned: where the CPU is busy the scheduler moves the
// thread as it would any other. False if no thread could be made.
bool StartThread(pthread_t& thread, int cpu, const cpu_set_t& allowed, std::function<void()> body) {
  struct Start {
    cpu_set_t allowed;
    std::function<void()> body;
  };
  auto start = std::make_unique<Start>(Start{allowed, std::move(body)});
  const auto run = [](void* arg) -> void* {
    const std::unique_ptr<Start> own(static_cast<Start*>(arg));
    sched_setaffinity(0, sizeof own->allowed, &own->allowed);
    own->body();
    return nullptr;
  };
  const auto placed = [&] {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const bool created = pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0 &&
                         pthread_create(&thread, &attr, run, start.get()) == 0;
    pthread_attr_destroy(&attr);
    return created;
  };
  // Unplaced where there is no CPU to ask for, or it cannot be had (gone
  // offline, say).
  const bool made =
      (cpu >= 0 && placed()) || pthread_create(&thread, nullptr, run, start.get()) == 0;
  if (made) start.release();
  return made;
}

// One pass: its tasks, the next one to take, and what they threw.
struct Pass {
  size_t count;
  const std::function<void(size_t)>* task;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::mutex mutex;
  size_t failed_task = SIZE_MAX;
  std::exception_ptr error;
  size_t helpers = 0;  // threads inside Work() that did not start the pass; under the pool's mutex

  // Takes and runs tasks until none is left. The next task is taken before
  // this one counts as finished: once the last one does, the pass may be
  // gone, so nothing of it may be touched after that.
  void Work() {
    size_t t = next.fetch_add(1);
    while (t < count) {
      placement.Check();
      try {
        (*task)(t);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (t < failed_task) {
          failed_task = t;
          error = std::current_exception();
        }
      }
      const size_t following = next.fetch_add(1);
      finished.fetch_add(1);
      t = following;
    }
  }
  bool Done() const { return finished.load() == count; }
  bool TasksLeft() const { return next.load() < count; }
};

class Pool {
 public:
  explicit Pool(size_t helpers) : threads_(helpers), made_(helpers, false) {
    CPU_ZERO(&allowed_);
    if (sched_getaffinity(0, sizeof allowed_, &allowed_) == 0)
      others_ = OtherCpus(CpusOf(allowed_), sched_getcpu());
    placement.Open(helpers + 1, allowed_);
    Placement::Claim(0);
    if (helpers > 0) Start(0, helpers);
  }
  ~Pool() {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      all_settled_.wait(lock, [&] { return settled_ == threads_.size(); });
      stopping_ = true;
    }
    wake_.notify_all();
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (made_[i]) pthread_join(threads_[i], nullptr);
    }
  }

  void Run(Pass& pass) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      passes_.push_back(&pass);
    }
    wake_.notify_all();
    done_.notify_all();  // waiting callers may help too
    pass.Work();
    // Tasks still running elsewhere: help with other passes meanwhile,
    // since those may be what they wait for, the newest first, as the ones
    // most likely started by this pass's own tasks. The pass is let go only
    // once no helper is inside it. Every helper leaving a pass notifies
    // done_ under the mutex, so no wake-up is lost.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!pass.Done() || pass.helpers > 0) {
      Pass* other = pass.Done() ? nullptr : Newest();
      if (other) {
        Help(*other, lock);
      } else {
        WaitAsWorker(done_, lock,
                     [&] { return pass.Done() ? pass.helpers == 0 : Newest() != nullptr; });
      }
    }
    passes_.erase(std::find(passes_.begin(), passes_.end(), &pass));
  }

 private:
  // The newest and the oldest pass with tasks left to take, or null;
  // under mutex_.
  Pass* Newest() {
    for (auto p = passes_.rbegin(); p != passes_.rend(); ++p) {
      if ((*p)->TasksLeft()) return *p;
    }
    return nullptr;
  }
  Pass* Oldest() {
    for (Pass* p : passes_) {
      if (p->TasksLeft()) return p;
    }
    return nullptr;
  }

  // Works on `pass` with the mutex released; `lock` holds it before and after.
  void Help(Pass& pass, std::unique_lock<std::mutex>& lock) {
    ++pass.helpers;
    lock.unlock();
    pass.Work();
    lock.lock();
    --pass.helpers;
    done_.notify_all();
  }

  void Serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // An idle worker takes the oldest work, the outermost, as thieves do
      // in work stealing: beside a piece's parse, which starts passes of
      // its own, stand the copy of the piece and the read of the next, and
      // a worker that joined the parse's passes first left those two until
      // the parse was done, and the next piece waited for them. Tasks are
      // taken without the mutex, so the pass found is kept: a second look
      // might find its last task gone. Helping a pass with no tasks left
      // costs nothing.
      Pass* pass = nullptr;
      WaitAsWorker(wake_, lock, [&] { return stopping_ || (pass = Oldest()) != nullptr; });
      if (stopping_) return;
      Help(*pass, lock);
    }
  }

  // Makes helper `helper`, which then makes helpers (helper, end) before
  // it serves. A maker makes one thread and hands it the first half of
  // what is left, then goes on with the second half, so n helpers are made
  // in about log2(n) steps instead of n one after another: a thread took
  // 0.2-0.4 ms to make on this VM, and the caller of the first pass waited
  // 2 ms for seven of them before it could start. Where a thread cannot
  // be made, neither are those it would have made: the callers do the rest.
  void Start(size_t helper, size_t end) {
    const int cpu = others_.empty() ? -1 : others_[helper % others_.size()];
    const bool made = StartThread(threads_[helper], cpu, allowed_, [this, helper, end] {
      Placement::Claim(helper + 1);
      for (size_t next = helper + 1; next < end;) {
        const size_t half = next + 1 + (end - next) / 2;  // `next` makes (next, half)
        Start(next, std::min(half, end));
        next = std::min(half, end);
      }
      Serve();
    });
    std::lock_guard<std::mutex> lock(mutex_);
    made_[helper] = made;
    settled_ += made ? 1 : end - helper;
    if (settled_ == threads_.size()) all_settled_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_, all_settled_;
  std::vector<Pass*> passes_;
  bool stopping_ = false;
  cpu_set_t allowed_;
  std::vector<int> others_;         // where the helpers start, in turn
  std::vector<pthread_t> threads_;  // by helper
  std::vector<bool> made_;          // by helper; under mutex_
  size_t settled_ = 0;              // helpers made or given up; under mutex_
};

Pool& ThePool() {
  // Made once per run, at the first pass that needs it; joined at exit.
  static Pool pool(WorkerCount() - 1);
  return pool;
}

}  // namespace

void KeepWorkersApart() { placement.Check(); }

void WaitAsWorker(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                  const std::function<bool()>& ready) {
  if (ready()) return;
  placement.Leave();
  wake.wait(lock, ready);
}

size_t DefaultWorkerCount() {
  size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::max<long>(1, sysconf(_SC_NPROCESSORS_ONLN));
  const size_t quota = CgroupCpus();
  return quota ? std::min(cpus, quota) : cpus;
}

void SetWorkerCount(size_t workers) { worker_count = std::max<size_t>(1, workers); }

size_t WorkerCount() {
  size_t n = worker_count.load();
  if (n == 0) {
    n = DefaultWorkerCount();
    worker_count = n;
  }
  return n;
}

size_t ParallelThreshold() { return parallel_threshold; }
void SetParallelThreshold(size_t items) { parallel_threshold = std::max<size_t>(1, items); }

size_t PartCount(size_t items) {
  const size_t workers = WorkerCount(), threshold = ParallelThreshold();
  if (workers == 1 || items < threshold) return 1;
  // Parts of at least a thirty-second of the threshold: 1,024 items by
  // default, a single item where tests lower the threshold to 1.
  const size_t smallest = std::max<size_t>(1, threshold / 32);
  return std::min<size_t>(4 * workers, std::max<size_t>(2, items / smallest));
}

void RunTasks(size_t count, const std::function<void(size_t task)>& task) {
  if (count == 0) return;
  Pass pass;
  pass.count = count;
  pass.task = &task;
  if (count == 1 || WorkerCount() == 1) {
    pass.Work();
  } else {
    ThePool().Run(pass);
  }
  if (pass.error) std::rethrow_exception(pass.error);
}

std::vector<size_t> FarApartOrder(size_t count) {
  const size_t workers = std::max<size_t>(1, std::min(WorkerCount(), count));
  const size_t stride = (count + workers - 1) / workers;
  std::vector<size_t> order;
  order.reserve(count);
  for (size_t i = 0; i < stride; ++i) {
    for (size_t w = 0; w < workers; ++w) {
      if (w * stride + i < count) order.push_back(w * stride + i);
    }
  }
  return order;
}

void ParallelFor(size_t n, const std::function<void(size_t begin, size_t end)>& range,
                 size_t weight) {
  const size_t parts = std::min(n, PartCount(n * weight));
  RunTasks(parts, [&](size_t p) { range(n * p / parts, n * (p + 1) / parts); });
}

}  // namespace tablajoin
