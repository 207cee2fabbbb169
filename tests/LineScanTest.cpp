// The vector scans, against the byte-at-a-time answer: at every offset
// around their 16- and 64-byte steps, past the stretch FindByte looks at
// inline, and past 255 steps, where the per-lane counters of
// CountLineFeeds are added up.
#include <gtest/gtest.h>

#include <array>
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
      {std::string(5000, '\n'), 0, 0, 5000},      // every lane past 255 steps
      {std::string(63, 'x') + "\n\n", 0, 63, 2},  // the pair across a 64-byte step
      {std::string(64, 'x') + "\n\n", 0, 64, 2},  // the pair after a step of 64 found none
      {std::string(100, 'x') + "\n\n" + std::string(100, 'x'), 5, 100, 2},
      {"\n\n" + std::string(200, 'x'), 1, std::string_view::npos, 2},  // none past `from`
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindEmptyLine(c.text, c.from), c.empty_line) << testing::PrintToString(c.text);
    EXPECT_EQ(CountLineFeeds(c.text), c.line_feeds) << testing::PrintToString(c.text);
  }
}

TEST(LineScan, FindByteAnswersAsFindDoes) {
  const struct {
    std::string text;
    size_t from;
  } cases[] = {
      {"", 0},
      {",", 0},
      {",", 1},                          // from the end
      {"a,b", 5},                        // from past the end
      {std::string(15, 'x') + ",", 0},   // in the last byte of a step
      {std::string(16, 'x') + ",", 0},   // in the byte tail
      {std::string(63, 'x') + ",x", 0},  // the last byte looked at inline
      {std::string(64, 'x') + ",", 0},   // the first left to the library
      {std::string(300, 'x') + "," + std::string(20, 'x'), 7},
      {std::string(300, 'x'), 3},         // none, past the inline stretch
      {",x," + std::string(40, 'x'), 1},  // found after a hit before `from`
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindByte(c.text, ',', c.from), std::string_view(c.text).find(',', c.from))
        << testing::PrintToString(c.text) << " from " << c.from;
  }
}

TEST(LineScan, MatchesAByteAtATimeScan) {
  std::mt19937 g(5);
  for (int round = 0; round < 3000; ++round) {
    std::string s(g() % 200, 'x');
    // Line feeds close together, a pair every hundred bytes or so (past
    // the first steps of 64), or far apart.
    const unsigned spread = std::array<unsigned, 3>{4, 12, 80}[round % 3];
    for (char& c : s) c = g() % spread ? 'x' : '\n';
    const size_t from = s.empty() ? 0 : g() % s.size();
    ASSERT_EQ(FindEmptyLine(s, from), PlainFindEmptyLine(s, from)) << testing::PrintToString(s);
    ASSERT_EQ(CountLineFeeds(s), PlainCountLineFeeds(s)) << testing::PrintToString(s);
    ASSERT_EQ(FindByte(s, '\n', from), std::string_view(s).find('\n', from))
        << testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tablajoin
