// Scans of the input's text, 16 bytes at a step (64 where a hit is rare).
//
// Before it reads a table block's rows, the reader finds the block's end
// and counts its lines, in one scan; done a byte or a library call at a
// time, such scans cost a fifth of the reading. It then finds the end of
// every line and value, most a few bytes on, where a library call for each
// costs more than the search. These use the compiler's vector types, which
// GCC and Clang lower to the machine's vector instructions, or to plain
// loops where it has none. LineReader hands out lines on top of them.
#ifndef TABLAJOIN_LINE_SCAN_H_
#define TABLAJOIN_LINE_SCAN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace tablajoin {

namespace line_scan {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 Load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A comparison's 16 lanes of all ones or zeros, as two words: lanes 0-7
// and 8-15.
template <class Lanes>
std::pair<uint64_t, uint64_t> LaneWords(Lanes lanes) {
  static_assert(sizeof lanes == 16);
  uint64_t low, high;
  std::memcpy(&low, &lanes, 8);
  std::memcpy(&high, reinterpret_cast<const char*>(&lanes) + 8, 8);
  return {low, high};
}

// The first of the 16 lanes of a comparison's result that is set, or 16.
template <class Lanes>
size_t FirstSetLane(Lanes lanes) {
  const auto [low, high] = LaneWords(lanes);
  if (low) return static_cast<size_t>(__builtin_ctzll(low)) / 8;
  if (high) return 8 + static_cast<size_t>(__builtin_ctzll(high)) / 8;
  return 16;
}

// Whether any of the 16 lanes of a comparison's result is set.
template <class Lanes>
bool AnyLaneSet(Lanes lanes) {
  const auto [low, high] = LaneWords(lanes);
  return (low | high) != 0;
}

}  // namespace line_scan

// The first position at or after `from` where `s` holds `c`, or
// std::string_view::npos, as s.find(c, from) answers. The reader looks for
// the end of every line and of every value, most of them a few bytes away,
// where a library call for each costs more than the search (wide's reading
// took 0.58 s on one core so, 0.51 s with this). This looks 16 bytes at a
// step, inline, for the first 64, and leaves longer stretches to the
// library.
inline size_t FindByte(std::string_view s, char c, size_t from) {
  using line_scan::FirstSetLane;
  using line_scan::Load16;
  constexpr size_t kInline = 64;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = from;
  for (; i + 16 <= n && i < from + kInline; i += 16) {
    const size_t lane = FirstSetLane(Load16(p + i) == static_cast<unsigned char>(c));
    if (lane < 16) return i + lane;
  }
  if (i + 16 <= n) return s.find(c, i);
  for (; i < n; ++i) {
    if (p[i] == c) return i;
  }
  return std::string_view::npos;
}

// The number of line feeds in `s`.
inline size_t CountLineFeeds(std::string_view s) {
  using line_scan::Bytes16;
  using line_scan::Load16;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0, count = 0;
  while (i + 16 <= n) {
    // Each lane counts at most 255 line feeds before they are added up.
    Bytes16 sums = {};
    for (size_t k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      sums += static_cast<Bytes16>(Load16(p + i) == '\n') & 1;
    }
    for (int lane = 0; lane < 16; ++lane) count += sums[lane];
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// The line feeds of s[begin, stop), where `stop` is just past the first
// line feed at or after `from` that starts an empty line (that another
// line feed follows) and lies in [begin, end), or `end` where none does;
// `empty_line` says which. So one scan both finds a stretch's end and
// counts its lines. 64 bytes a step with one test for a pair, and the
// bytes one at a time only where the pair is: the search alone went at 24
// GB/s so, against 11 with a test every 16 bytes (long text's 66 MB in 2.8
// ms against 6.4). Each lane's count is added up every 63 steps, before it
// could pass 255.
struct LineFeedCount {
  size_t line_feeds = 0;
  size_t stop = 0;
  bool empty_line = false;
};
inline LineFeedCount CountLineFeedsToEmptyLine(std::string_view s, size_t begin, size_t end,
                                               size_t from) {
  using line_scan::AnyLaneSet;
  using line_scan::Bytes16;
  using line_scan::Load16;
  const char* p = s.data();
  size_t i = std::clamp(from, begin, end);
  LineFeedCount c;
  c.line_feeds = CountLineFeeds(s.substr(begin, i - begin));
  // A step of 64 reads 65 bytes, the last for a pair that ends past it.
  const size_t steps_end = std::min(end, s.size() - std::min(s.size(), size_t{1}));
  while (i + 64 <= steps_end) {
    Bytes16 sums = {};
    bool pair = false;
    for (size_t k = 0; k < 63 && i + 64 <= steps_end; ++k, i += 64) {
      Bytes16 lf[4], pairs = {};
      for (size_t q = 0; q < 4; ++q) {
        lf[q] = static_cast<Bytes16>(Load16(p + i + 16 * q) == '\n');
        pairs |= lf[q] & static_cast<Bytes16>(Load16(p + i + 16 * q + 1) == '\n');
      }
      if (AnyLaneSet(pairs)) {
        pair = true;
        break;
      }
      sums += (lf[0] & 1) + (lf[1] & 1) + (lf[2] & 1) + (lf[3] & 1);
    }
    for (int lane = 0; lane < 16; ++lane) c.line_feeds += sums[lane];
    if (pair) break;
  }
  // Byte by byte from there: past the last step, or through the step that
  // holds the pair.
  for (; i < end; ++i) {
    if (p[i] != '\n') continue;
    ++c.line_feeds;
    if (i + 1 < s.size() && p[i + 1] == '\n') {
      c.stop = i + 1;
      c.empty_line = true;
      return c;
    }
  }
  c.stop = end;
  return c;
}

// Hands out the lines of a text one at a time, without their line feeds. A
// final line feed ends the last line; it does not start another.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const size_t lf = FindByte(text_, '\n', pos_);
    const size_t length = (lf == std::string_view::npos ? text_.size() : lf) - pos_;
    line = text_.substr(pos_, length);
    pos_ += lf == std::string_view::npos ? length : length + 1;
    ++line_number_;
    return true;
  }
  // What is left after the line last handed out.
  std::string_view Rest() const { return text_.substr(pos_); }
  // The 1-based number of the line last handed out.
  size_t LineNumber() const { return line_number_; }
  // Continues after the line feed at `lf`, which ends line `line_number`.
  void JumpTo(size_t lf, size_t line_number) {
    pos_ = lf + 1;
    line_number_ = line_number;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_number_ = 0;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_LINE_SCAN_H_
