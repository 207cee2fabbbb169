#include "Hash.h"

#include <stdexcept>

namespace tablajoin {

RowSet::RowSet(size_t capacity) : capacity_(capacity) {
  if (capacity >= kNoRow) throw std::length_error("too many rows");
  slot_count_ = 2 * capacity + 2;
  slots_.assign(slot_count_, Slot{0, kNoRow});
}

void RowSet::ThrowFull() { throw std::length_error("row set over its capacity"); }

}  // namespace tablajoin
