// The vector scans, against the byte-at-a-time answer: at every offset
// around their 16- and 64-byte steps, past the stretch FindByte looks at
// inline, and past 255 steps (63 of 64 bytes), where the per-lane counters
// of CountLineFeeds (CountLineFeedsToEmptyLine) are added up.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "LineScan.h"

namespace tablajoin {
namespace {

size_t PlainCountLineFeeds(const std::string& s) {
  size_t count = 0;
  for (char c : s) count += c == '\n';
  return count;
}

// The line feeds of [begin, stop), stop just past the first one in
// [max(begin, from), end) that another follows, or end.
LineFeedCount PlainCountLineFeedsToEmptyLine(const std::string& s, size_t begin, size_t end,
                                             size_t from) {
  LineFeedCount c;
  for (size_t i = begin; i < end; ++i) {
    if (s[i] != '\n') continue;
    ++c.line_feeds;
    if (i >= from && i + 1 < s.size() && s[i + 1] == '\n') {
      c.stop = i + 1;
      c.empty_line = true;
      return c;
    }
  }
  c.stop = end;
  return c;
}

void ExpectSameCount(const std::string& s, size_t begin, size_t end, size_t from) {
  const LineFeedCount got = CountLineFeedsToEmptyLine(s, begin, end, from);
  const LineFeedCount want = PlainCountLineFeedsToEmptyLine(s, begin, end, from);
  ASSERT_EQ(got.line_feeds, want.line_feeds) << testing::PrintToString(s) << begin << " " << end;
  ASSERT_EQ(got.stop, want.stop) << testing::PrintToString(s) << begin << " " << end;
  ASSERT_EQ(got.empty_line, want.empty_line) << testing::PrintToString(s);
}

std::string Repeated(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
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
      {Repeated("x\n", 3000), 0, std::string_view::npos, 3000},        // lanes past 63 steps of 64
      {Repeated("x\n", 3000) + "\n", 0, 5999, 3001},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountLineFeeds(c.text), c.line_feeds) << testing::PrintToString(c.text);
    const LineFeedCount counted = CountLineFeedsToEmptyLine(c.text, 0, c.text.size(), c.from);
    const bool found = c.empty_line != std::string_view::npos;
    EXPECT_EQ(counted.empty_line, found) << testing::PrintToString(c.text);
    EXPECT_EQ(counted.stop, found ? c.empty_line + 1 : c.text.size());
    ExpectSameCount(c.text, 0, c.text.size(), c.from);
  }
}

// Within a stretch of the text, as the reader's parts are: a pair whose
// second line feed lies past the stretch still ends it, one before `from`
// or before the stretch does not.
TEST(LineScan, CountLineFeedsToEmptyLineWithinAStretch) {
  const std::string s =
      std::string(70, 'x') + "\n\n" + std::string(130, 'x') + "\n" + std::string(300, '\n');
  for (size_t begin : {0, 1, 70, 71, 72, 150}) {
    for (size_t end : {71, 72, 100, 203, 204, 205, 300, 503}) {
      for (size_t from : {size_t{0}, size_t{71}, size_t{204}, std::string_view::npos}) {
        if (begin <= end && end <= s.size()) ExpectSameCount(s, begin, end, from);
      }
    }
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
    ASSERT_EQ(CountLineFeeds(s), PlainCountLineFeeds(s)) << testing::PrintToString(s);
    ASSERT_EQ(FindByte(s, '\n', from), std::string_view(s).find('\n', from))
        << testing::PrintToString(s);
    const size_t begin = s.empty() ? 0 : g() % s.size();
    ExpectSameCount(s, begin, begin + g() % (s.size() - begin + 1), from);
    ExpectSameCount(s, 0, s.size(), from);
  }
}

}  // namespace
}  // namespace tablajoin
