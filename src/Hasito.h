// Hashing for the join and the removal of repeated rows.
//
// Hasit is a fast 64-bit string hash (multiply-and-fold over 8-byte words).
// Sorhalmaz is an open-addressing set of row numbers: the rows themselves
// live in the caller's columns, so the set stores only a number and a few
// hash bits per slot, and the caller supplies the equality test. Both run in
// expected constant time per operation; neither hash is seeded per run, so
// the order of any output never depends on them.
#ifndef TABLAJOIN_HASITO_H_
#define TABLAJOIN_HASITO_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Bajtok.h"
#include "Memoria.h"

inline uint64_t Kever(uint64_t a, uint64_t b) {
  __uint128_t szorzat = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(szorzat) ^ static_cast<uint64_t>(szorzat >> 64);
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
    for (size_t i = Hely(hash);; i = Kovetkezo(i)) {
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
    for (size_t i = Hely(hash);; i = Kovetkezo(i)) {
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
  // They pick it by scaling to the slot count, not by masking, so that the
  // set needs no power of two: rounding up to one would make it, and its
  // cache misses, up to twice as large for some row counts and not others.
  size_t Hely(uint64_t hash) const {
    // In 128 bits: a set of more than 2^32 slots would overflow 64.
    return static_cast<size_t>((static_cast<__uint128_t>(hash >> 32) * meret_) >> 32);
  }
  size_t Kovetkezo(size_t i) const { return i + 1 == meret_ ? 0 : i + 1; }
  [[noreturn]] static void Tele();

  NagyVektor<Rekesz> rekeszek_;  // more than twice legfeljebb_: probes stay short
  size_t meret_;                 // rekeszek_.size(), kept: every probe step reads it
  size_t legfeljebb_;
  size_t db_ = 0;
};

#endif  // TABLAJOIN_HASITO_H_
