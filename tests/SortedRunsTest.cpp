// The external merge sort against a stable sort in memory: records drain in
// key order, equal keys in the order they were added, whether they all fit,
// take one merge, or first take passes that merge groups of runs on several
// workers into fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "SortedRuns.h"
#include "TableBuilders.h"

namespace tablajoin {
namespace {

std::string Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

struct SortCase {
  const char* description;
  size_t memory, buffer_bytes, records;
  bool passes;  // whether runs are sure to pass what one merge reads
};
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.description; }

class SortedRunsOrder : public testing::TestWithParam<SortCase> {};

TEST_P(SortedRunsOrder, IsTheStableSort) {
  const SortCase& c = GetParam();
  std::mt19937 g(11);
  SortedRuns sort(c.memory, c.buffer_bytes, Folder());
  // Few keys, so that equal keys meet across runs; the payload says which
  // record it was, and some payloads are long.
  std::vector<std::pair<uint64_t, std::string>> expected;
  for (size_t i = 0; i < c.records; ++i) {
    const uint64_t key = g() % 500;
    std::string payload = std::to_string(i);
    if (g() % 50 == 0) payload += std::string(300, 'p');
    sort.Add(key, payload);
    expected.emplace_back(key, payload);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<uint64_t, std::string>> drained;
  sort.Drain([&](uint64_t key, std::string_view payload) { drained.emplace_back(key, payload); });
  ASSERT_EQ(drained.size(), expected.size());
  EXPECT_TRUE(drained == expected);
  if (c.passes) {
    EXPECT_GT(sort.MergePasses(), 0u);
  }
  if (c.memory > c.records * 64) {
    EXPECT_EQ(sort.RunsWritten(), 0u);
  }
}

// With 64 KiB and 1 KiB reads, 32 runs are read at once: the many runs of
// 30,000 records merge first in groups, four at once on the four workers of
// the tests; with 4 KiB, two at a time, pass after pass.
INSTANTIATE_TEST_SUITE_P(
    Budgets, SortedRunsOrder,
    testing::Values(SortCase{"AllInMemory", size_t{4} << 20, 1 << 10, 20000, false},
                    SortCase{"OneMerge", size_t{1} << 20, 1 << 10, 60000, false},
                    SortCase{"GroupsOnTheWorkers", size_t{64} << 10, 1 << 10, 60000, true},
                    SortCase{"PassAfterPass", size_t{4} << 10, 1 << 10, 3000, true}),
    ByDescription<SortCase>);

// Sorts alike in size and keys, as the workers' sorts of one join are:
// their runs mark their keys at about the same places, and a range takes
// far less of each run than lies between two marks. The ranges still hold
// about even shares, and drained in order they are the stable sort of all.
TEST(SortedRanges, SplitAlikeRunsEvenly) {
  std::mt19937_64 g(5);
  std::vector<std::unique_ptr<SortedRuns>> sorts;
  std::vector<std::pair<uint64_t, std::string>> expected;
  for (int s = 0; s < 8; ++s) {
    sorts.push_back(std::make_unique<SortedRuns>(size_t{64} << 10, 1 << 10, Folder()));
    for (int i = 0; i < 20000; ++i) {
      const uint64_t key = g() >> 24;
      std::string payload = std::to_string(s) + "/" + std::to_string(i);
      payload.resize(16, '.');
      sorts.back()->Add(key, payload);
      expected.emplace_back(key, payload);
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SortedRanges ranges(std::move(sorts), 64);
  ASSERT_GT(ranges.Count(), 32u);
  std::vector<std::pair<uint64_t, std::string>> drained;
  size_t largest = 0;
  for (size_t c = 0; c < ranges.Count(); ++c) {
    const size_t before = drained.size();
    ranges.Drain(
        c, [&](uint64_t key, std::string_view payload) { drained.emplace_back(key, payload); });
    largest = std::max(largest, drained.size() - before);
  }
  EXPECT_TRUE(drained == expected);
  EXPECT_LT(largest, 2 * expected.size() / ranges.Count()) << ranges.Count() << " ranges";
}

}  // namespace
}  // namespace tablajoin
