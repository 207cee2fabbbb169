// The workers: every task runs once whatever the worker count, the first
// task's exception wins, passes nest, ranges cover their items, entries
// filled in parallel keep their items' order, scatters and counting sorts
// keep a stable sort's, and chunks written by many
// workers keep their order; a worker may run wherever the process may, and
// moves off a CPU another worker is on where it wakes there.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OutputSink.h"
#include "ViewPasses.h"
#include "ViewWriter.h"
#include "Workers.h"
#include "WrittenAt.h"

namespace tablajoin {
namespace {

// Sets the worker count and the threshold for one test, and puts back what
// the test binary runs with.
class WorkersTest : public testing::Test {
 protected:
  ~WorkersTest() override {
    SetWorkerCount(saved_workers_);
    SetParallelThreshold(saved_threshold_);
  }
  const size_t saved_workers_ = WorkerCount(), saved_threshold_ = ParallelThreshold();
};

TEST_F(WorkersTest, EveryTaskRunsOnceForEveryWorkerCount) {
  for (size_t workers : {1, 2, 3, 8}) {
    SetWorkerCount(workers);
    for (size_t count : {0, 1, 2, 7, 100}) {
      std::vector<std::atomic<int>> runs(count);
      RunTasks(count, [&](size_t t) { ++runs[t]; });
      for (size_t t = 0; t < count; ++t) ASSERT_EQ(runs[t], 1) << t << " of " << count;
    }
  }
}

TEST_F(WorkersTest, TheLowestTaskThatThrowsWins) {
  for (size_t workers : {1, 4}) {
    SetWorkerCount(workers);
    std::atomic<int> finished{0};
    try {
      RunTasks(50, [&](size_t t) {
        if (t == 7 || t == 30 || t == 49) throw std::runtime_error("task " + std::to_string(t));
        ++finished;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 7");
    }
    EXPECT_EQ(finished, 47) << "every other task still ran";
  }
}

TEST_F(WorkersTest, PassesNest) {
  SetWorkerCount(4);
  std::atomic<size_t> sum{0};
  RunTasks(8, [&](size_t outer) {
    RunTasks(8, [&](size_t inner) {
      RunTasks(3, [&](size_t last) { sum += outer * 100 + inner * 10 + last; });
    });
  });
  size_t expected = 0;
  for (size_t o = 0; o < 8; ++o) {
    for (size_t i = 0; i < 8; ++i) {
      for (size_t l = 0; l < 3; ++l) expected += o * 100 + i * 10 + l;
    }
  }
  EXPECT_EQ(sum, expected);
}

// A worker that comes free while a pass's first task runs a pass of its
// own takes the first pass's next task, not the inner pass's: its tasks
// here wait for that task to start, so a worker that joined them instead
// would leave them waiting until they give up. The calling thread must be
// the one that runs the first task: a thread waiting for its own pass
// helps the newest, so where a helper took that task, the calling thread
// is the one that comes free, and the try is made again.
TEST_F(WorkersTest, AWorkerThatComesFreeTakesTheOutermostTask) {
  SetWorkerCount(2);
  std::atomic<size_t> gave_up{0};
  const auto wait_for = [&](const std::atomic<bool>& flag) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!flag && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    if (!flag) ++gave_up;
  };
  const std::thread::id caller = std::this_thread::get_id();
  bool caller_ran_the_first = false;
  for (int attempt = 0; attempt < 20 && !caller_ran_the_first; ++attempt) {
    std::atomic<bool> inner_running{false}, second_started{false};
    // Every helper the pool has (as many as the first pass of the process
    // asked for) is kept busy until both passes are there to choose from.
    RunTasks(256, [&](size_t keeping_busy) {
      if (keeping_busy > 0) return wait_for(inner_running);
      if (std::this_thread::get_id() != caller) {
        inner_running = true;  // lets the others go, for the next try
        return;
      }
      caller_ran_the_first = true;
      RunTasks(2, [&](size_t outer) {
        if (outer == 1) {
          second_started = true;
          return;
        }
        RunTasks(4, [&](size_t) {
          inner_running = true;
          wait_for(second_started);
        });
      });
    });
  }
  if (!caller_ran_the_first) GTEST_SKIP() << "a helper took the first task in every try";
  EXPECT_EQ(gave_up, 0u);
}

TEST_F(WorkersTest, RangesCoverEveryItemOnceInOrder) {
  for (size_t threshold : {size_t{1}, size_t{1} << 15}) {
    SetParallelThreshold(threshold);
    for (size_t workers : {1, 2, 5}) {
      SetWorkerCount(workers);
      for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{1000}, size_t{70000}}) {
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> ranges;
        ParallelFor(n, [&](size_t begin, size_t end) {
          std::lock_guard<std::mutex> lock(mutex);
          ranges.emplace_back(begin, end);
        });
        std::sort(ranges.begin(), ranges.end());
        size_t at = 0;
        for (auto [begin, end] : ranges) {
          EXPECT_EQ(begin, at);
          EXPECT_LT(begin, end);
          at = end;
        }
        EXPECT_EQ(at, n);
        const bool alone = workers == 1 || n < threshold;
        EXPECT_EQ(ranges.size() <= 1, alone || n <= 1) << n << " items, " << workers << " workers";
      }
    }
  }
}

// Each item's entries land in item order, whatever the spread of the
// counts; an item that makes most of the entries is filled by several
// workers, a piece each, not by the one whose range holds it.
TEST_F(WorkersTest, EntriesFillInItemOrderWhereOneItemMakesMost) {
  const std::vector<std::vector<size_t>> spreads = {
      {}, {0, 0, 0}, {1, 1, 1, 1, 1}, {0, 0, 5000, 0, 1}, {3, 0, 0, 900, 900, 2, 0, 7000}};
  SetParallelThreshold(1);
  for (size_t workers : {1, 3}) {
    SetWorkerCount(workers);
    for (const std::vector<size_t>& counts : spreads) {
      std::vector<std::pair<size_t, size_t>> expected;  // item, entry of the item
      for (size_t i = 0; i < counts.size(); ++i) {
        for (size_t e = 0; e < counts[i]; ++e) expected.emplace_back(i, e);
      }
      std::vector<std::pair<size_t, size_t>> entries;
      std::vector<std::atomic<int>> writes(counts.size());
      FillInItemOrder(
          counts.size(), [&](size_t i) { return counts[i]; },
          [&](size_t total) {
            entries.assign(total, {SIZE_MAX, 0});
          },
          [&](size_t i, size_t at, size_t from, size_t to) {
            ++writes[i];
            for (size_t e = from; e < to; ++e) entries[at++] = {i, e};
          });
      EXPECT_EQ(entries, expected) << counts.size() << " items, " << workers << " workers";
      const auto most = std::max_element(counts.begin(), counts.end());
      if (workers > 1 && most != counts.end() && *most > 1000) {
        EXPECT_GT(writes[static_cast<size_t>(most - counts.begin())], 1);
      }
    }
  }
}

// Keys for `items` items below `keys`, every third item's 0, so that one
// key holds many.
std::vector<uint32_t> KeysWithOneCommon(size_t items, size_t keys, std::mt19937& random) {
  std::vector<uint32_t> key_of(items);
  for (uint32_t& k : key_of) k = random() % 3 == 0 ? 0 : static_cast<uint32_t>(random() % keys);
  return key_of;
}

// The plain reference for placing by key: the items in a stable sort by
// key, and where each of `keys` keys starts among them (keys + 1 entries).
struct StableOrder {
  std::vector<uint32_t> items;
  std::vector<uint32_t> starts;
};
StableOrder StablyByKey(const std::vector<uint32_t>& key_of, size_t keys) {
  StableOrder order{std::vector<uint32_t>(key_of.size()), std::vector<uint32_t>(keys + 1, 0)};
  std::iota(order.items.begin(), order.items.end(), 0u);
  std::stable_sort(order.items.begin(), order.items.end(),
                   [&](uint32_t a, uint32_t b) { return key_of[a] < key_of[b]; });
  for (uint32_t k : key_of) ++order.starts[k + 1];
  std::partial_sum(order.starts.begin(), order.starts.end(), order.starts.begin());
  return order;
}

// Items placed by part come out as a stable sort by part would have them,
// whether each range of items holds long runs of a part, which are
// scattered straight, or runs shorter than a cache line, which are sorted
// within their range and gathered; parts may be empty or hold nearly all.
TEST_F(WorkersTest, ScatteredItemsKeepTheOrderOfAStableSort) {
  const struct {
    size_t items, parts;
  } cases[] = {{0, 1}, {1, 1}, {50, 1}, {2000, 3}, {2000, 700}, {20000, 3000}, {3000, 6000}};
  SetParallelThreshold(1);
  std::mt19937 random(7);
  for (const auto& c : cases) {
    const std::vector<uint32_t> part_of = KeysWithOneCommon(c.items, c.parts, random);
    const StableOrder expected = StablyByKey(part_of, c.parts);
    const std::vector<size_t> expected_start(expected.starts.begin(), expected.starts.end());
    for (size_t workers : {1, 3, 4}) {
      SetWorkerCount(workers);
      std::vector<uint32_t> placed(c.items, UINT32_MAX);
      const std::vector<size_t> start = StableScatter(
          c.items, c.parts, [&](size_t i) { return part_of[i]; },
          [&](size_t i, size_t at) { placed[at] = static_cast<uint32_t>(i); });
      EXPECT_EQ(placed, expected.items)
          << c.items << " items, " << c.parts << " parts, " << workers;
      EXPECT_EQ(start, expected_start) << c.items << " items, " << c.parts << " parts, " << workers;
    }
  }
}

// A counting sort places items and gives the keys' starts as a stable sort
// by key would, whichever way it takes: a parallel scatter where each
// range of items holds long runs of each key; otherwise one worker on two
// workers or one, and on more the scatter of short runs, or two levels
// where keys outnumber a range's items.
TEST_F(WorkersTest, CountingSortKeepsTheOrderOfAStableSort) {
  const struct {
    size_t items, keys;
  } cases[] = {{0, 1},        {1, 1},        {20000, 10},  {20000, 500},
               {20000, 5000}, {3000, 40000}, {3000, 3001}, {5000, 4096}};
  SetParallelThreshold(1);
  std::mt19937 random(11);
  for (const auto& c : cases) {
    const std::vector<uint32_t> key_of = KeysWithOneCommon(c.items, c.keys, random);
    const StableOrder expected = StablyByKey(key_of, c.keys);
    for (size_t workers : {1, 2, 3, 4}) {
      SetWorkerCount(workers);
      std::vector<uint32_t> placed(c.items, UINT32_MAX);
      const LargeVector<uint32_t> start = StableCountingSort(
          c.items, c.keys, [&](size_t i) { return key_of[i]; },
          [&](size_t i, uint32_t at) { placed[at] = static_cast<uint32_t>(i); });
      EXPECT_EQ(placed, expected.items) << c.items << " items, " << c.keys << " keys, " << workers;
      EXPECT_EQ(std::vector<uint32_t>(start.begin(), start.end()), expected.starts)
          << c.items << " items, " << c.keys << " keys, " << workers;
    }
  }
}

// Workers taking tasks in this order, each the next in turn, start a
// stride apart and each goes on from its last; every task comes once.
TEST_F(WorkersTest, FarApartOrderStartsTheWorkersAStrideApart) {
  SetWorkerCount(2);
  EXPECT_EQ(FarApartOrder(8), (std::vector<size_t>{0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_EQ(FarApartOrder(5), (std::vector<size_t>{0, 3, 1, 4, 2}));
  SetWorkerCount(4);
  EXPECT_EQ(FarApartOrder(3), (std::vector<size_t>{0, 1, 2})) << "fewer tasks than workers";
  EXPECT_TRUE(FarApartOrder(0).empty());
  for (size_t count : {1, 7, 16, 33}) {
    std::vector<size_t> order = FarApartOrder(count);
    std::sort(order.begin(), order.end());
    std::vector<size_t> every(count);
    std::iota(every.begin(), every.end(), size_t{0});
    EXPECT_EQ(order, every) << count << " tasks";
  }
}

TEST_F(WorkersTest, DefaultIsWhatTheProcessMayUse) {
  EXPECT_GE(DefaultWorkerCount(), 1u);
  SetWorkerCount(0);
  EXPECT_EQ(WorkerCount(), 1u) << "a count below 1 means 1";
}

// A worker is started apart from its maker's CPU, and then let go: one
// left pinned would hold a CPU something else wants, so every worker may
// run where the process may.
TEST_F(WorkersTest, WorkersMayRunWhereverTheProcessMay) {
  SetWorkerCount(4);
  cpu_set_t process;
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  constexpr size_t kTasks = 32;
  std::atomic<size_t> started{0};
  std::vector<cpu_set_t> seen(kTasks);
  std::vector<std::thread::id> ran_on(kTasks);
  RunTasks(kTasks, [&](size_t t) {
    // No task ends before a second one has begun, so the calling thread
    // cannot take them all; the short sleep lets every worker take some.
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sched_getaffinity(0, sizeof seen[t], &seen[t]);
    ran_on[t] = std::this_thread::get_id();
  });
  EXPECT_GT(std::count_if(ran_on.begin(), ran_on.end(),
                          [](std::thread::id id) { return id != std::this_thread::get_id(); }),
            0)
      << "no worker took a task";
  for (size_t t = 0; t < kTasks; ++t) EXPECT_TRUE(CPU_EQUAL(&seen[t], &process)) << "task " << t;
}

// The pool has a thread for every worker: its helpers are made by one
// another, in a tree, and each must be there. Every task waits here until
// all four are running at once, which only four threads can do.
TEST_F(WorkersTest, EveryWorkerHasAThread) {
  SetWorkerCount(4);  // the count the pool was made with, in these tests
  constexpr size_t kWorkers = 4;
  std::atomic<size_t> running{0};
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  RunTasks(kWorkers, [&](size_t) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.push_back(std::this_thread::get_id());
    }
    ++running;
    while (running < kWorkers && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
  });
  std::sort(threads.begin(), threads.end());
  EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), kWorkers);
}

// A worker woken on the CPU of a worker before it (the calling thread's,
// here, which stays on its CPU while it waits) moves to another CPU as it
// next looks, and is let go there, free to run where the process may.
// Under load two helpers may take both tasks before the calling thread
// takes one; they then let the try go, and it is made again.
TEST_F(WorkersTest, AWorkerWokenOnAnotherWorkersCpuMovesOff) {
  SetWorkerCount(2);
  cpu_set_t process;
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  // The pool was made with the four workers the tests run on.
  if (CPU_COUNT(&process) < 4) GTEST_SKIP() << "fewer CPUs than workers: they must share";
  const std::thread::id caller = std::this_thread::get_id();
  bool caller_took_one = false;
  int shared_cpu = -1, cpu_after = -1;
  cpu_set_t after;
  CPU_ZERO(&after);
  for (int attempt = 0; attempt < 20 && !caller_took_one; ++attempt) {
    std::mutex mutex;
    std::condition_variable wake;
    bool asleep = false, woken = false;
    std::atomic<int> caller_cpu{-1}, helpers_in{0};
    std::atomic<bool> moved{false};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto wait_until = [&](const auto& done) {
      while (!done() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    };
    // The calling thread stays in its task until the helper is done, so a
    // helper takes the other.
    RunTasks(2, [&](size_t) {
      if (std::this_thread::get_id() == caller) {
        caller_took_one = true;
        KeepWorkersApart();  // notes the CPU it is on, which it keeps while it waits
        caller_cpu = sched_getcpu();
        wait_until([&] {
          std::lock_guard<std::mutex> lock(mutex);
          return asleep;
        });
        {
          std::lock_guard<std::mutex> lock(mutex);
          woken = true;
        }
        wake.notify_all();
        wait_until([&] { return moved.load(); });
        return;
      }
      ++helpers_in;
      wait_until([&] { return caller_cpu >= 0 || helpers_in == 2; });
      if (caller_cpu < 0) return;
      shared_cpu = caller_cpu;
      cpu_set_t there;
      CPU_ZERO(&there);
      CPU_SET(shared_cpu, &there);
      ASSERT_EQ(sched_setaffinity(0, sizeof there, &there), 0);
      {
        std::unique_lock<std::mutex> lock(mutex);
        asleep = true;  // seen by the caller only once the wait below lets the mutex go
        WaitAsWorker(wake, lock, [&] { return woken; });
      }
      KeepWorkersApart();
      cpu_after = sched_getcpu();
      sched_getaffinity(0, sizeof after, &after);
      moved = true;
    });
  }
  if (!caller_took_one) GTEST_SKIP() << "helpers took both tasks in every try";
  ASSERT_GE(shared_cpu, 0) << "the calling thread's CPU was never known";
  EXPECT_NE(cpu_after, shared_cpu) << "the helper stayed on the calling thread's CPU";
  EXPECT_TRUE(CPU_EQUAL(&after, &process)) << "the helper was left pinned";
}

// Chunks go out in their order whichever worker made them, also when one
// is larger than a worker's buffer, to a sink that writes in order and to
// one that writes at offsets (each chunk at its own, after what the sink
// held before). Some chunks reach past a page run's start and some lie
// inside one, so that at offsets some hold bytes back for the next write
// and some do not.
TEST_F(WorkersTest, ChunksKeepTheirOrder) {
  constexpr size_t kChunks = 200;
  auto chunk = [](size_t c) {
    const size_t length = c == 7 ? (3 << 20) : c % 3 == 0 ? 70000 + c : c % 5;
    return std::string(length, static_cast<char>('a' + c % 26)) + std::to_string(c) + ";";
  };
  std::string expected = "head:";
  for (size_t c = 0; c < kChunks; ++c) expected += chunk(c);
  for (bool positional : {false, true}) {
    for (size_t workers : {1, 2, 4}) {
      SetWorkerCount(workers);
      std::string written;
      std::mutex mutex;
      OutputSink in_order([&](std::string_view s) {
        written += s;
        return true;
      });
      OutputSink at_offsets(
          [&](OutputSink::Gathered gathered, uint64_t at) {
            std::lock_guard<std::mutex> lock(mutex);
            PlaceAt(written, gathered, at);
            return true;
          },
          0);
      OutputSink& out = positional ? at_offsets : in_order;
      out.Write("head:");
      WriteChunksInOrder(out, kChunks, true,
                         [&](size_t c, OutputSink& local) { local.Write(chunk(c)); });
      ASSERT_TRUE(out.Flush());
      EXPECT_TRUE(written == expected) << workers << " workers, positional " << positional;
      EXPECT_EQ(out.Position(), positional ? expected.size() : 0u);
    }
  }
}

// At offsets, every write of chunks that each reach past a page run's
// start ends where a run starts, but the last, which ends them all.
TEST_F(WorkersTest, WritesAtOffsetsEndWhereAPageRunStarts) {
  constexpr size_t kChunks = 60;
  auto chunk = [](size_t c) {
    const size_t length = c == 5 ? (3 << 20) : kPageRunBytes + (c * 7919) % (3 * kPageRunBytes);
    return std::string(length, static_cast<char>('a' + c % 26));
  };
  std::string expected = "head:";
  for (size_t c = 0; c < kChunks; ++c) expected += chunk(c);
  for (size_t workers : {1, 2, 4}) {
    SetWorkerCount(workers);
    std::string written;
    std::vector<uint64_t> ends;
    std::mutex mutex;
    OutputSink out(
        [&](OutputSink::Gathered gathered, uint64_t at) {
          std::lock_guard<std::mutex> lock(mutex);
          PlaceAt(written, gathered, at);
          uint64_t end = at;
          for (std::string_view s : gathered) end += s.size();
          ends.push_back(end);
          return true;
        },
        0);
    out.Write("head:");
    WriteChunksInOrder(out, kChunks, true,
                       [&](size_t c, OutputSink& local) { local.Write(chunk(c)); });
    ASSERT_TRUE(out.Flush());
    EXPECT_TRUE(written == expected) << workers << " workers";
    ASSERT_EQ(ends.size(), kChunks + 1) << "the head, and a write for each chunk";
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends.front(), 5u) << "the head";
    EXPECT_EQ(ends.back(), expected.size());
    for (size_t i = 1; i + 1 < ends.size(); ++i) {
      EXPECT_EQ(ends[i] % kPageRunBytes, 0u) << "write ending at " << ends[i];
    }
  }
}

// While one worker's write is slow, the others write theirs: every chunk
// still lands at its offset. A write that fails fails the sink without
// leaving anyone waiting, slow or not, and once it has failed the writing
// stops.
TEST_F(WorkersTest, ChunksGoOutBesideASlowWriteAndStopAfterAFailedOne) {
  SetWorkerCount(4);
  constexpr size_t kChunks = 60;
  std::string expected;
  for (size_t c = 0; c < kChunks; ++c) expected += std::to_string(c) + ";";
  const struct {
    bool first_write_slow, first_write_fails;
  } cases[] = {{true, false}, {true, true}, {false, true}};
  for (const auto& test : cases) {
    std::string written;
    std::mutex mutex;
    std::atomic<int> writes{0};
    OutputSink out(
        [&](OutputSink::Gathered gathered, uint64_t at) {
          if (writes++ == 0) {
            if (test.first_write_slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (test.first_write_fails) return false;
          }
          std::lock_guard<std::mutex> lock(mutex);
          PlaceAt(written, gathered, at);
          return true;
        },
        0);
    WriteChunksInOrder(out, kChunks, true,
                       [](size_t c, OutputSink& local) { local.Write(std::to_string(c) + ";"); });
    EXPECT_EQ(out.Ok(), !test.first_write_fails) << test.first_write_slow;
    if (!test.first_write_fails) {
      EXPECT_EQ(written, expected);
      EXPECT_EQ(out.Position(), expected.size());
    } else if (!test.first_write_slow) {
      EXPECT_LT(writes, static_cast<int>(kChunks)) << "the writing stops";
    }
  }
}

// Chunks after the failing one, made meanwhile by other workers, are let
// go unwritten, and no worker is left waiting for them, nor for a buffer
// whose bytes past a page run's start wait for the next chunk.
TEST_F(WorkersTest, AFailingChunkStopsTheWriting) {
  for (bool positional : {false, true}) {
    for (size_t workers : {1, 3, 8}) {
      SetWorkerCount(workers);
      std::atomic<int> writes{0};
      OutputSink in_order([&](std::string_view) { return ++writes, true; });
      OutputSink at_offsets([&](OutputSink::Gathered, uint64_t) { return ++writes, true; }, 0);
      OutputSink& out = positional ? at_offsets : in_order;
      EXPECT_THROW(WriteChunksInOrder(out, 100, true,
                                      [](size_t c, OutputSink& local) {
                                        if (c == 10) {
                                          // The others go on meanwhile.
                                          std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                          throw std::runtime_error("chunk 10");
                                        }
                                        // Some hold bytes back for the next write.
                                        local.Write(std::string(c % 2 ? 70000 : 0, 'x') +
                                                    std::to_string(c) + ";");
                                      }),
                   std::runtime_error)
          << workers << " workers, positional " << positional;
      out.Flush();
      EXPECT_LE(writes, 10) << "nothing after the failing chunk goes out";
    }
  }
}

// Also where chunks hold bytes back for the next write: those of the
// last one written are let go, and no worker waits for them.
TEST_F(WorkersTest, AFailedWriteAtAnOffsetFailsTheSink) {
  for (size_t long_every : {0, 2}) {
    for (size_t workers : {1, 3}) {
      SetWorkerCount(workers);
      std::atomic<int> writes{0};
      OutputSink out([&](OutputSink::Gathered, uint64_t at) { return ++writes, at < 50; }, 0);
      WriteChunksInOrder(out, 100, true, [&](size_t c, OutputSink& local) {
        const bool long_chunk = long_every && c % long_every == 1;
        local.Write(std::string(long_chunk ? 70000 : 0, 'x') + std::to_string(c) + ";");
      });
      EXPECT_FALSE(out.Ok()) << workers << " workers, long chunks " << long_every;
      EXPECT_LT(writes, 100) << "the writing stops";
    }
  }
}

}  // namespace
}  // namespace tablajoin
