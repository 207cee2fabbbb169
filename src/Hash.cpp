/*
 * Allocates and empties the slots of both sets, and throws when a row count is too large.
 */
#include "Hash.h"

#include <algorithm>
#include <stdexcept>

#include "Workers.h"

namespace tablajoin {

RowSet::RowSet(size_t capacity) : RowSet(capacity, nullptr) {}

RowSet::RowSet(size_t capacity, Slot* slots) : capacity_(capacity) {
  if (capacity >= kNoRow) throw std::length_error("too many rows");
  slot_count_ = SlotsFor(capacity);
  if (!slots) {
    owned_.resize(slot_count_);
    slots = owned_.data();
  }
  slots_ = slots;
  std::fill_n(slots_, slot_count_, Slot{0, kNoRow});
}

SharedRowSet::SharedRowSet(size_t capacity) {
  if (capacity >= RowSet::kNoRow) throw std::length_error("too many rows");
  // Capacity 3 gives 8 slots, so some stay empty and a probe ends.
  slots_.resize(2 * capacity + 2);
  Clear();
}

void SharedRowSet::Clear() {
  ParallelFor(slots_.size(), [&](size_t begin, size_t end) {
    // The low half reads as kNoRow; the zero hash bits above are not compared.
    std::fill(slots_.data() + begin, slots_.data() + end, uint64_t{RowSet::kNoRow});
  });
}

void RowSet::ThrowFull() { throw std::length_error("row set over its capacity"); }

}  // namespace tablajoin
