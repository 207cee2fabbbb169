// Copying and comparing short byte strings without a library call.
//
// Most values are a few bytes long, and a call to memcpy or memcmp costs
// more than the bytes themselves. These move them with a few fixed-size
// loads and stores, overlapping where the length is not a power of two, and
// fall back to the library for anything longer than 16 bytes.
#ifndef TABLAJOIN_BYTES_H_
#define TABLAJOIN_BYTES_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tablajoin {

// The n < 8 bytes at p as one word. Two strings of the same length give the
// same word only when they are equal.
inline uint64_t TailWord(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t begin, end;
    std::memcpy(&begin, p, 4);
    std::memcpy(&end, p + n - 4, 4);
    return begin | static_cast<uint64_t>(end) << 32;
  }
  if (n == 0) return 0;
  auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(n / 2) << 8 | b(n - 1) << 16;
}

// The n <= 8 bytes at p in the low bytes of a word, in memory order on this
// little-endian machine, the rest zero: bytes gathered in a register, so
// that no word load waits on smaller stores, as it would after a byte copy.
inline uint64_t LoadWord(const char* p, size_t n) {
  static_assert(std::endian::native == std::endian::little);
  uint64_t word;
  if (n == 8) {
    std::memcpy(&word, p, 8);
    return word;
  }
  if (n >= 4) {
    uint32_t begin, end;
    std::memcpy(&begin, p, 4);
    std::memcpy(&end, p + n - 4, 4);
    return begin | static_cast<uint64_t>(end) << (8 * (n - 4));
  }
  if (n == 0) return 0;
  auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(n / 2) << (8 * (n / 2)) | b(n - 1) << (8 * (n - 1));
}

inline bool SameBytes(std::string_view x, std::string_view y) {
  const size_t n = x.size();
  if (n != y.size()) return false;
  if (n > 16) return std::memcmp(x.data(), y.data(), n) == 0;
  if (n < 8) return TailWord(x.data(), n) == TailWord(y.data(), n);
  uint64_t x1, x2, y1, y2;
  std::memcpy(&x1, x.data(), 8);
  std::memcpy(&x2, x.data() + n - 8, 8);
  std::memcpy(&y1, y.data(), 8);
  std::memcpy(&y2, y.data() + n - 8, 8);
  return ((x1 ^ y1) | (x2 ^ y2)) == 0;
}

// Copies `s` to `dest`, which must not overlap it, and returns the end of the
// copy.
inline char* CopyBytes(char* out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8 && n <= 16) {
    char begin[8], end[8];
    std::memcpy(begin, p, 8);
    std::memcpy(end, p + n - 8, 8);
    std::memcpy(out, begin, 8);
    std::memcpy(out + n - 8, end, 8);
  } else if (n >= 4 && n < 8) {
    char begin[4], end[4];
    std::memcpy(begin, p, 4);
    std::memcpy(end, p + n - 4, 4);
    std::memcpy(out, begin, 4);
    std::memcpy(out + n - 4, end, 4);
  } else if (n > 0 && n < 4) {
    out[0] = p[0];
    out[n / 2] = p[n / 2];
    out[n - 1] = p[n - 1];
  } else if (n > 16) {
    std::memcpy(out, p, n);
  }
  return out + n;
}

}  // namespace tablajoin

#endif  // TABLAJOIN_BYTES_H_
