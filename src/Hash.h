// Hashing for the join and the removal of repeated rows.
//
// HashBytes is a fast 64-bit string hash (multiply-and-fold over 8-byte words).
// RowSet is an open-addressing set of row numbers: the rows themselves
// live in the caller's columns, so the set stores only a number and a few
// hash bits per slot, and the caller supplies the equality test;
// SharedRowSet is one that several workers fill at once. All run in
// expected constant time per operation; neither hash is seeded per run, so
// the order of any output never depends on them.
#ifndef TABLAJOIN_HASH_H_
#define TABLAJOIN_HASH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "LargeMemory.h"

namespace tablajoin {

inline uint64_t Mix(uint64_t a, uint64_t b) {
  __uint128_t product = static_cast<__uint128_t>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// The constants both hashes stir their words and seeds with, so that no
// product has a zero factor.
inline constexpr uint64_t kHashK0 = 0xa0761d6478bd642full, kHashK1 = 0xe7037ed1a0b428dbull,
                          kHashK2 = 0x8ebc6af09c88c6e3ull;

inline uint64_t HashBytes(std::string_view s, uint64_t seed = 0) {
  constexpr uint64_t k0 = kHashK0, k1 = kHashK1, k2 = kHashK2;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = seed ^ k0 ^ (n * k2);
  uint64_t word;
  for (; n >= 8; p += 8, n -= 8) {
    std::memcpy(&word, p, 8);
    h = Mix(word ^ k1, h ^ k0);
  }
  return Mix(TailWord(p, n) ^ k2, h ^ k1);
}

// A hash of two words chained on `seed`, for a value kept as a slot's words:
// cheaper than HashBytes of its bytes, and not equal to it.
inline uint64_t HashWords(uint64_t first, uint64_t second, uint64_t seed) {
  return Mix(second ^ kHashK1, Mix(first ^ kHashK2, seed ^ kHashK0) ^ kHashK0);
}

// The slot of `slots` where a set's search for `hash` begins. The high bits
// pick it, the low ones are kept in it: independent. They pick it by
// scaling to the slot count, not by masking, so that a set needs no power
// of two: rounding up to one would make it, and its cache misses, up to
// twice as large for some row counts and not others.
inline size_t HomeSlotOf(uint64_t hash, size_t slots) {
  // In 128 bits: a set of more than 2^32 slots would overflow 64.
  return static_cast<size_t>((static_cast<__uint128_t>(hash >> 32) * slots) >> 32);
}

class RowSet {
 public:
  static constexpr uint32_t kNoRow = UINT32_MAX;

  struct Slot {
    uint32_t hash;  // low bits of the member's hash, to skip most comparisons
    uint32_t row;   // the member, or kNoRow for an empty slot
  };
  // The slots of a set for `capacity` members: more than twice as many, so
  // that probes stay short.
  static size_t SlotsFor(size_t capacity) { return 2 * capacity + 2; }

  // A set for at most `capacity` members, which must be below kNoRow. It
  // never grows: every caller knows its row count in advance.
  explicit RowSet(size_t capacity);
  // The same over `slots`, SlotsFor(capacity) of them, which the caller
  // owns and keeps for the set's life: so that the sets of many parts can
  // share one large block.
  RowSet(size_t capacity, Slot* slots);
  // A moved vector keeps its buffer, so slots_ stays valid; a copy would not.
  RowSet(RowSet&&) = default;
  RowSet& operator=(RowSet&&) = default;

  // The member for which `equal(member)` holds among those stored with
  // `hash`, or kNoRow.
  template <class Equal>
  uint32_t Find(uint64_t hash, Equal equal) const {
    for (size_t i = HomeSlot(hash);; i = NextSlot(i)) {
      const Slot& r = slots_[i];
      if (r.row == kNoRow) return kNoRow;
      if (r.hash == static_cast<uint32_t>(hash) && equal(r.row)) return r.row;
    }
  }

  // Starts loading the slot where a search for `hash` begins.
  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[HomeSlot(hash)]); }
  // The member in that slot, or kNoRow: the likely answer of a Find, for
  // its caller to prefetch what the equality test will read.
  uint32_t FirstCandidate(uint64_t hash) const { return slots_[HomeSlot(hash)].row; }

  // Like Find, but stores `fresh` when nothing equal is found, and returns it.
  template <class Equal>
  uint32_t FindOrInsert(uint64_t hash, uint32_t fresh, Equal equal) {
    if (size_ == capacity_) ThrowFull();
    for (size_t i = HomeSlot(hash);; i = NextSlot(i)) {
      Slot& r = slots_[i];
      if (r.row == kNoRow) {
        r = Slot{static_cast<uint32_t>(hash), fresh};
        ++size_;
        return fresh;
      }
      if (r.hash == static_cast<uint32_t>(hash) && equal(r.row)) return r.row;
    }
  }

 private:
  size_t HomeSlot(uint64_t hash) const { return HomeSlotOf(hash, slot_count_); }
  size_t NextSlot(size_t i) const { return i + 1 == slot_count_ ? 0 : i + 1; }
  [[noreturn]] static void ThrowFull();

  LargeVector<Slot> owned_;  // the slots, where the set owns them
  Slot* slots_;
  size_t slot_count_;  // kept: every probe step reads it
  size_t capacity_;
  size_t size_ = 0;
};

// A set of row numbers that several workers fill at once, for finding the
// last copy of each row: of the members the equality test finds equal it
// keeps the highest row, whatever order the workers inserted them in. A
// slot holds its hash bits and row in one word, claimed and raised by
// compare-and-swap. Each row is inserted at most once, so `capacity` rows
// never fill it; it has no count, which every worker would fight over.
class SharedRowSet {
 public:
  // Cleared by the workers, a stretch each: the first touch of its pages is
  // most of the cost of a large set.
  explicit SharedRowSet(size_t capacity);
  // Empties the set, in the same way: cheaper than a new one's fresh pages.
  void Clear();

  // Stores `row`, or, where an equal member with a lower row is stored,
  // raises it to `row`. Returns whether an equal member was there.
  template <class Equal>
  bool InsertKeepingHighest(uint64_t hash, uint32_t row, Equal equal) {
    const uint64_t entry = (hash << 32) | row;
    for (size_t i = HomeSlot(hash);; i = NextSlot(i)) {
      std::atomic_ref<uint64_t> slot(slots_[i]);
      uint64_t seen = slot.load(std::memory_order_relaxed);
      while (RowOf(seen) == RowSet::kNoRow) {
        if (slot.compare_exchange_weak(seen, entry, std::memory_order_relaxed)) return false;
      }
      if ((seen >> 32) != (hash & 0xffffffffu) || !equal(RowOf(seen))) continue;
      // A slot once claimed only ever holds rows equal to its first.
      while (RowOf(seen) < row &&
             !slot.compare_exchange_weak(seen, entry, std::memory_order_relaxed)) {
      }
      return true;
    }
  }

  void Prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[HomeSlot(hash)]); }

  size_t SlotCount() const { return slots_.size(); }
  // The row in slot i, or kNoRow; once the workers are done.
  uint32_t RowAt(size_t i) const { return RowOf(slots_[i]); }

 private:
  static uint32_t RowOf(uint64_t slot) { return static_cast<uint32_t>(slot); }
  size_t HomeSlot(uint64_t hash) const { return HomeSlotOf(hash, slots_.size()); }
  size_t NextSlot(size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }

  LargeVector<uint64_t> slots_;  // more than twice the capacity: probes stay short
};

}  // namespace tablajoin

#endif  // TABLAJOIN_HASH_H_
