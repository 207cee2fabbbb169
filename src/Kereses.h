// Scans for line feeds over long texts, 16 bytes at a step.
//
// The reader finds the end of each table block and counts its lines before
// it reads the rows; done a byte or a library call at a time, those scans
// cost a fifth of the reading. These use the compiler's vector types, which
// GCC and Clang lower to the machine's vector instructions, or to plain
// loops where it has none.
#ifndef TABLAJOIN_KERESES_H_
#define TABLAJOIN_KERESES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kereses {

using Vektor = unsigned char __attribute__((vector_size(16)));

inline Vektor Betolt(const char* p) {
  Vektor v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace kereses

// The first position at or after `tol` where two line feeds follow each
// other, or std::string_view::npos.
inline size_t KetSorveg(std::string_view s, size_t tol) {
  using kereses::Betolt;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = tol;
  for (; i + 17 <= n; i += 16) {
    const auto par = (Betolt(p + i) == '\n') & (Betolt(p + i + 1) == '\n');
    uint64_t also, felso;
    std::memcpy(&also, &par, 8);
    std::memcpy(&felso, reinterpret_cast<const char*>(&par) + 8, 8);
    if (also) return i + static_cast<size_t>(__builtin_ctzll(also)) / 8;
    if (felso) return i + 8 + static_cast<size_t>(__builtin_ctzll(felso)) / 8;
  }
  for (; i + 1 < n; ++i) {
    if (p[i] == '\n' && p[i + 1] == '\n') return i;
  }
  return std::string_view::npos;
}

// The number of line feeds in `s`.
inline size_t Sorvegek(std::string_view s) {
  using kereses::Betolt;
  using kereses::Vektor;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0, db = 0;
  while (i + 16 <= n) {
    // Each lane counts at most 255 line feeds before they are added up.
    Vektor osszeg = {};
    for (size_t k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
      osszeg += static_cast<Vektor>(Betolt(p + i) == '\n') & 1;
    }
    for (int sav = 0; sav < 16; ++sav) db += osszeg[sav];
  }
  for (; i < n; ++i) db += p[i] == '\n';
  return db;
}

#endif  // TABLAJOIN_KERESES_H_
