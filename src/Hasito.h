// Hashing for the join and the removal of repeated rows.
//
// Azonos is byte equality tuned for short values. Hasit is a fast 64-bit string hash
// (multiply-and-fold over 8-byte words). Sorhalmaz is an open-addressing set of row numbers: the
// rows themselves live in the caller's columns, so the set stores only a number and a few hash bits
// per slot, and the caller supplies the equality test. Both run in expected
// constant time per operation; neither hash is seeded per run, so the order of
// any output never depends on them.
#ifndef TABLAJOIN_HASITO_H_
#define TABLAJOIN_HASITO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

inline uint64_t Kever(uint64_t a, uint64_t b) {
  __uint128_t szorzat = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(szorzat) ^ static_cast<uint64_t>(szorzat >> 64);
}

// The last n < 8 bytes at p as one word, read with fixed-size loads (which
// overlap for odd lengths) instead of a variable-length copy; together with
// the length, which Hasit mixes in, it tells apart any two such tails.
inline uint64_t Maradek(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t eleje, vege;
    std::memcpy(&eleje, p, 4);
    std::memcpy(&vege, p + n - 4, 4);
    return eleje | static_cast<uint64_t>(vege) << 32;
  }
  if (n == 0) return 0;
  auto b = [p](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(p[i])); };
  return b(0) | b(n / 2) << 8 | b(n - 1) << 16;
}

// Byte equality, with short strings compared by a few fixed-size loads
// instead of a call to memcmp.
inline bool Azonos(std::string_view x, std::string_view y) {
  const size_t n = x.size();
  if (n != y.size()) return false;
  if (n > 16) return std::memcmp(x.data(), y.data(), n) == 0;
  if (n < 8) return Maradek(x.data(), n) == Maradek(y.data(), n);
  uint64_t x1, x2, y1, y2;
  std::memcpy(&x1, x.data(), 8);
  std::memcpy(&x2, x.data() + n - 8, 8);
  std::memcpy(&y1, y.data(), 8);
  std::memcpy(&y2, y.data() + n - 8, 8);
  return ((x1 ^ y1) | (x2 ^ y2)) == 0;
}

inline uint64_t Hasit(std::string_view s, uint64_t mag = 0) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull,
                     k2 = 0x8ebc6af09c88c6e3ull;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = mag ^ k0 ^ (n * k2);
  uint64_t szo;
  for (; n >= 8; p += 8, n -= 8) {
    std::memcpy(&szo, p, 8);
    h = Kever(szo ^ k1, h ^ k0);
  }
  return Kever(Maradek(p, n) ^ k2, h ^ k1);
}

class Sorhalmaz {
 public:
  static constexpr uint32_t kNincs = UINT32_MAX;

  // A set for at most `legfeljebb` members, which must be below kNincs. It
  // never grows: every caller knows its row count in advance.
  explicit Sorhalmaz(size_t legfeljebb);

  // The member for which `egyenlo(member)` holds among those stored with
  // `hash`, or kNincs.
  template <class Egyenlo>
  uint32_t Keres(uint64_t hash, Egyenlo egyenlo) const {
    for (size_t i = Hely(hash);; i = (i + 1) & maszk_) {
      const Rekesz& r = rekeszek_[i];
      if (r.tag == kNincs) return kNincs;
      if (r.hash == static_cast<uint32_t>(hash) && egyenlo(r.tag)) return r.tag;
    }
  }

  // Starts loading the slot where a search for `hash` begins.
  void Elore(uint64_t hash) const { __builtin_prefetch(&rekeszek_[Hely(hash)]); }

  // Like Keres, but stores `uj` when nothing equal is found, and returns it.
  template <class Egyenlo>
  uint32_t KeresVagyBeszur(uint64_t hash, uint32_t uj, Egyenlo egyenlo) {
    if (db_ == legfeljebb_) Tele();
    for (size_t i = Hely(hash);; i = (i + 1) & maszk_) {
      Rekesz& r = rekeszek_[i];
      if (r.tag == kNincs) {
        r = Rekesz{static_cast<uint32_t>(hash), uj};
        ++db_;
        return uj;
      }
      if (r.hash == static_cast<uint32_t>(hash) && egyenlo(r.tag)) return r.tag;
    }
  }

 private:
  struct Rekesz {
    uint32_t hash;  // low bits of the member's hash, to skip most comparisons
    uint32_t tag;   // the member, or kNincs for an empty slot
  };
  // The high bits pick the slot, the low ones are kept in it: independent.
  size_t Hely(uint64_t hash) const { return (hash >> 32) & maszk_; }
  [[noreturn]] static void Tele();

  std::vector<Rekesz> rekeszek_;  // at least twice legfeljebb_: probes stay short
  size_t maszk_;
  size_t legfeljebb_;
  size_t db_ = 0;
};

#endif  // TABLAJOIN_HASITO_H_
