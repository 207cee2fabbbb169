// The vector scans for line feeds, against the byte-at-a-time answer: at
// every offset around their 16-byte steps, and past 255 steps, where the
// per-lane counters of CountLineFeeds are added up.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "LineScan.h"

namespace tablajoin {
namespace {

size_t PlainFindEmptyLine(const std::string& s, size_t from) {
  for (size_t i = from; i + 1 < s.size(); ++i) {
    if (s[i] == '\n' && s[i + 1] == '\n') return i;
  }
  return std::string_view::npos;
}

size_t PlainCountLineFeeds(const std::string& s) {
  size_t count = 0;
  for (char c : s) count += c == '\n';
  return count;
}

TEST(LineScan, Cases) {
  const struct {
    std::string text;
    size_t from, empty_line, line_feeds;
  } cases[] = {
      {"", 0, std::string_view::npos, 0},
      {"\n", 0, std::string_view::npos, 1},
      {"\n\n", 0, 0, 2},
      {"\n\n", 1, std::string_view::npos, 2},
      {"a\nb\n", 0, std::string_view::npos, 2},
      {std::string(15, 'x') + "\n\n", 0, 15, 2},   // the pair across a 16-byte step
      {std::string(16, 'x') + "\n\n", 0, 16, 2},   // the pair in the byte tail
      {std::string(40, 'x') + "\n\nx", 3, 40, 2},  // found from an odd start
      {"\n\n" + std::string(40, 'x') + "\n\n", 1, 42, 4},
      {std::string(5000, '\n'), 0, 0, 5000},  // every lane past 255 steps
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindEmptyLine(c.text, c.from), c.empty_line) << testing::PrintToString(c.text);
    EXPECT_EQ(CountLineFeeds(c.text), c.line_feeds) << testing::PrintToString(c.text);
  }
}

TEST(LineScan, MatchesAByteAtATimeScan) {
  std::mt19937 g(5);
  for (int round = 0; round < 2000; ++round) {
    std::string s(g() % 200, 'x');
    for (char& c : s) c = g() % 4 ? 'x' : '\n';
    const size_t from = s.empty() ? 0 : g() % s.size();
    ASSERT_EQ(FindEmptyLine(s, from), PlainFindEmptyLine(s, from)) << testing::PrintToString(s);
    ASSERT_EQ(CountLineFeeds(s), PlainCountLineFeeds(s)) << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tablajoin
