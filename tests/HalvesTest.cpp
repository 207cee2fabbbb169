// The two-halves helpers: every half runs once, ranges split at n / 2 on
// both sides of the size at which the second thread starts, and an exception
// from either half reaches the caller after both have stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Halves.h"
#include "OutputSink.h"
#include "ViewWriter.h"

namespace tablajoin {
namespace {

TEST(RunHalves, RunsEachHalfOnceEitherWay) {
  for (bool parallel : {false, true}) {
    std::atomic<int> runs[2] = {0, 0};
    RunHalves(parallel, [&](int half) { ++runs[half]; });
    EXPECT_EQ(runs[0], 1);
    EXPECT_EQ(runs[1], 1);
  }
}

TEST(RunHalves, RethrowsEitherHalfsException) {
  const struct {
    bool parallel;
    int throwing;  // 0, 1, or 2 for both
    const char* seen;
  } cases[] = {
      {false, 0, "half 0"}, {false, 1, "half 1"}, {false, 2, "half 0"},
      {true, 0, "half 0"},  {true, 1, "half 1"},  {true, 2, "half 0"},
  };
  for (const auto& c : cases) {
    std::atomic<int> finished{0};
    try {
      RunHalves(c.parallel, [&](int half) {
        if (c.throwing == half || c.throwing == 2) {
          throw std::runtime_error("half " + std::to_string(half));
        }
        ++finished;
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.seen);
    }
    // The half that did not throw has finished before the caller goes on,
    // unless the first half threw on the caller's thread before it began.
    EXPECT_EQ(finished, c.throwing == 2 || (c.throwing == 0 && !c.parallel) ? 0 : 1);
  }
}

TEST(RunInHalves, CoversEveryIndexOnceSplitInTheMiddle) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, kParallelRows - 1, kParallelRows,
                   kParallelRows + 1}) {
    std::vector<std::atomic<int>> seen(n);
    std::mutex mutex;
    std::vector<std::pair<size_t, size_t>> ranges;
    RunInHalves(n, [&](size_t begin, size_t end) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ranges.emplace_back(begin, end);
      }
      for (size_t i = begin; i < end; ++i) ++seen[i];
    });
    std::sort(ranges.begin(), ranges.end());
    const std::vector<std::pair<size_t, size_t>> halves{{0, n / 2}, {n / 2, n}};
    EXPECT_EQ(ranges, halves) << n;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], 1) << i << " of " << n;
  }
}

// Chunks go out in their order whichever thread made them, also when one is
// larger than a thread's buffer and goes out in pieces.
TEST(WriteChunksInOrder, KeepsTheChunkOrder) {
  for (bool parallel : {false, true}) {
    std::string written;
    OutputSink out([&](std::string_view s) {
      written += s;
      return true;
    });
    constexpr size_t kChunks = 200;
    WriteChunksInOrder(out, kChunks, parallel, [](size_t c, OutputSink& local) {
      local.Write(std::string(c == 7 ? (3 << 20) : c % 5, static_cast<char>('a' + c % 26)));
      local.Write(std::to_string(c) + ";");
    });
    ASSERT_TRUE(out.Flush());
    std::string expected;
    for (size_t c = 0; c < kChunks; ++c) {
      expected += std::string(c == 7 ? (3 << 20) : c % 5, static_cast<char>('a' + c % 26));
      expected += std::to_string(c) + ";";
    }
    EXPECT_TRUE(written == expected) << "parallel " << parallel;
  }
}

TEST(WriteChunksInOrder, AFailingChunkStopsTheWriting) {
  for (bool parallel : {false, true}) {
    std::string written;
    OutputSink out([&](std::string_view s) {
      written += s;
      return true;
    });
    EXPECT_THROW(WriteChunksInOrder(out, 100, parallel,
                                    [](size_t c, OutputSink& local) {
                                      if (c == 10) throw std::runtime_error("chunk 10");
                                      local.Write(std::to_string(c) + ";");
                                    }),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace tablajoin
