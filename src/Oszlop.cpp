#include "Oszlop.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "Workers.h"

namespace tablajoin {

Oszlop::Oszlop(std::string_view name, std::string_view type_word) : bounds_{0} {
  reserve(0, name.size() + type_word.size());
  push_back(name);
  push_back(type_word);
}

Oszlop::Oszlop(const Oszlop& m)
    : bytes_(m.bounds_.back()),
      bounds_(m.bounds_),
      words_(m.words_),
      slot_width_(m.slot_width_),
      slot_bytes_(m.slot_bytes_),
      long_(m.long_) {
  if (bytes_.size()) std::memcpy(bytes_.get(), m.bytes_.get(), bytes_.size());
}

Oszlop& Oszlop::operator=(const Oszlop& m) {
  if (this != &m) Oszlop(m).swap(*this);
  return *this;
}

void Oszlop::swap(Oszlop& m) noexcept {
  bytes_.swap(m.bytes_);
  bounds_.swap(m.bounds_);
  words_.swap(m.words_);
  std::swap(slot_width_, m.slot_width_);
  std::swap(slot_bytes_, m.slot_bytes_);
  std::swap(long_, m.long_);
}

void Oszlop::pop_back() {
  if (words_.empty()) return bounds_.pop_back();
  slot_bytes_ -= SlotValue(Slot(SlotCount() - 1), slot_width_).size();
  words_.resize(words_.size() - slot_width_ / 8);
}

// The slot width and whether values are in the buffer stay too: values to
// come are likely like those gone, and widening slots that are already
// wide would double memory that is kept.
void Oszlop::ClearValues() {
  bounds_.resize(3);
  words_.clear();
  slot_bytes_ = 0;
}

namespace {

// A capacity for `needed` elements of `size` bytes, in place of `capacity`:
// by half again at least, so that a column reserved for each piece of a
// long block grows a constant number of times per value, not once per
// piece; and from half a megabyte on, a mapped block at once. Such a block
// grows by moving its pages, where a heap block would be copied, the copy
// touching fresh pages, a fault every 4 KiB, at every growth until it is
// large enough. From a megabyte on, a column of a million rows grew on the
// heap to just below it (1,028,088 bytes) and was copied once more: wide
// took 8,671 page faults on one core and 0.694 s, now 3,357 and 0.617
// (medians of seven in turns; star's peak 72 -> 75 MiB).
size_t GrownCapacity(size_t capacity, size_t needed, size_t size) {
  size_t grown = std::max(needed, capacity + capacity / 2);
  if (grown * size >= kMappedBytes / 2) grown = std::max(grown, kMappedBytes / size);
  return grown;
}

// Room for `more` elements.
template <class Vector>
void ReserveMore(Vector& v, size_t more) {
  const size_t needed = v.size() + more;
  if (needed > v.capacity()) v.reserve(GrownCapacity(v.capacity(), needed, sizeof(v[0])));
}

}  // namespace

void Oszlop::reserve(size_t values, size_t bytes) {
  if (!long_) {
    // Values go to slots until one is too long: the byte buffer only needs
    // room for the name and type word.
    ReserveMore(words_, values * (slot_width_ / 8));
    values = std::min<size_t>(values, 2);
    bytes = std::min<size_t>(bytes, 64);
  }
  ReserveMore(bounds_, values);
  size_t needed = bounds_.back() + bytes;
  if (needed <= bytes_.size()) return;
  bytes_.Resize(GrownCapacity(bytes_.size(), needed, 1), bounds_.back());
}

size_t Oszlop::ValueBytes() const {
  if (!long_) return slot_bytes_;
  return bounds_.size() >= 3 ? bounds_.back() - bounds_[2] : 0;
}

namespace {

// By which orders every one of `count` keys is greater than the one
// before: by the length first, by the key alone; key(i) gives key i's length and an
// integer that orders keys of any length as their bytes do. Ranges of keys
// on the workers, each comparing its first key with the one before it.
template <class KeyOf>
Oszlop::Growth AllIncreasing(size_t count, KeyOf key) {
  std::atomic<bool> by_length{true}, by_bytes{true};
  ParallelFor(count, [&](size_t first, size_t last) {
    constexpr size_t kBlock = 256;
    bool length_order = true, byte_order = true;
    // In blocks, so that the inner loop has no exit test, and still a
    // column that does not grow is left after its first block.
    for (size_t begin = std::max<size_t>(first, 1); begin < last && (length_order || byte_order);
         begin += kBlock) {
      const size_t end = std::min(last, begin + kBlock);
      for (size_t i = begin; i < end; ++i) {
        const auto previous = key(i - 1), current = key(i);
        byte_order &= previous.second < current.second;
        length_order &= previous < current;
      }
    }
    if (!length_order) by_length = false;
    if (!byte_order) by_bytes = false;
  });
  return {by_length, by_bytes};
}

}  // namespace

Oszlop::Growth Oszlop::GrowthOf(size_t rows) const {
  // A slot read as a big-endian integer is its bytes, zeros past the value,
  // then the length: ordered as the values are, a prefix before what
  // extends it. No call to compare per row, on a pass that reads every one.
  if (!long_ && slot_width_ == 8) {
    return AllIncreasing(rows, [&](size_t k) {
      const uint64_t word = __builtin_bswap64(words_[k]);
      return std::pair<uint64_t, uint64_t>(word & 0xff, word);
    });
  }
  if (!long_) {
    return AllIncreasing(rows, [&](size_t k) {
      const uint64_t word1 = __builtin_bswap64(words_[2 * k + 1]);
      const auto word = static_cast<__uint128_t>(__builtin_bswap64(words_[2 * k])) << 64 | word1;
      return std::pair<uint64_t, __uint128_t>(word1 & 0xff, word);
    });
  }
  return AllIncreasing(rows, [&](size_t r) {
    const std::string_view value = Value(r);
    return std::pair<size_t, std::string_view>(value.size(), value);
  });
}

void Oszlop::Widen() {
  const size_t slots = words_.size();
  words_.reserve(2 * words_.capacity());
  words_.resize(2 * slots);
  // In place, from the last slot back, so that no slot is overwritten
  // before it is read. The value's bytes stay in the first word, the length
  // byte moves to the end of the second.
  constexpr uint64_t kLengthByte = uint64_t{0xff} << 56;
  for (size_t k = slots; k-- > 0;) {
    const uint64_t word = words_[k];
    words_[2 * k] = word & ~kLengthByte;
    words_[2 * k + 1] = word & kLengthByte;
  }
  slot_width_ = 16;
}

void Oszlop::MoveToBuffer() {
  const size_t slots = SlotCount();
  LargeArray<uint64_t> words;
  words.swap(words_);
  long_ = true;
  reserve(slots, slot_bytes_);
  slot_bytes_ = 0;
  const char* r = reinterpret_cast<const char*>(words.data());
  for (size_t k = 0; k < slots; ++k) push_back(SlotValue(r + k * slot_width_, slot_width_));
}

void Oszlop::AppendSlowly(std::string_view value) {
  if (InSlots()) {
    if (value.size() <= kMaxSlotValue) {
      Widen();
      return AppendSlot(value);
    }
    MoveToBuffer();
  }
  const size_t end = bounds_.back();
  if (value.size() <= bytes_.size() - end) {
    CopyBytes(bytes_.get() + end, value);
    bounds_.push_back(end + value.size());
    return;
  }
  // Grown where its pages are, not copied: a long column read without a
  // reservation grows by doubling from a few bytes. `value` may lie in the
  // buffer itself, which may move, so it is found again by its offset.
  const auto start = reinterpret_cast<uintptr_t>(bytes_.get());
  const auto at = reinterpret_cast<uintptr_t>(value.data());
  const bool inside = start && at >= start && at < start + end;
  const size_t offset = inside ? at - start : 0;
  bytes_.Resize(std::max(2 * bytes_.size(), end + value.size()), end);
  if (inside) value = std::string_view(bytes_.get() + offset, value.size());
  CopyBytes(bytes_.get() + end, value);
  bounds_.push_back(end + value.size());
}

void Oszlop::Append(const Oszlop& m) {
  std::vector<Placement> at;
  if (Place({&m}, at)) return CopyIn(at[0], m);
  for (size_t i = 2; i < m.size(); ++i) push_back(m[i]);
}

Oszlop::OpenedSlots Oszlop::OpenSlots(size_t rows) {
  if (!InSlots()) return OpenedSlots{};
  const size_t words = rows * (slot_width_ / 8);
  ReserveMore(words_, words);
  words_.resize(words_.size() + words);
  return OpenedSlots{words_.data(), slot_width_};  // slot k holds value k
}

void Oszlop::WidenFor(size_t length) {
  if (!InSlots() || length < slot_width_) return;
  if (length <= kMaxSlotValue) return Widen();
  MoveToBuffer();
}

bool Oszlop::Place(const std::vector<const Oszlop*>& parts, std::vector<Placement>& at) {
  // A column without values takes the first part's layout: there is
  // nothing to move.
  if (Rows() == 0 && !parts.empty() && bounds_.size() == 3) {
    long_ = parts[0]->long_;
    slot_width_ = parts[0]->slot_width_;
  }
  const bool slots = InSlots();
  if (!slots && !long_) return false;
  for (const Oszlop* part : parts) {
    if (slots ? part->long_ || part->slot_width_ != slot_width_ : !part->long_) return false;
  }
  if (!slots) {
    std::vector<size_t> counts, bytes;
    for (const Oszlop* part : parts) {
      counts.push_back(part->Rows());
      bytes.push_back(part->ValueBytes());
    }
    PlaceValues(counts, bytes, at);
    return true;
  }
  at.assign(parts.size(), Placement{});
  size_t word = words_.size();
  for (size_t p = 0; p < parts.size(); ++p) {
    at[p].word = word;
    word += parts[p]->words_.size();
    slot_bytes_ += parts[p]->slot_bytes_;
  }
  ReserveMore(words_, word - words_.size());
  words_.resize(word);
  return true;
}

void Oszlop::CopyIn(const Placement& at, const Oszlop& part) {
  if (!long_) {
    if (!part.words_.empty()) {
      std::memcpy(words_.data() + at.word, part.words_.data(), part.words_.size() * 8);
    }
    return;
  }
  const size_t bytes = part.ValueBytes();
  if (bytes) std::memcpy(bytes_.get() + at.byte, part.bytes_.get() + part.bounds_[2], bytes);
  const uint64_t shift = at.byte - part.bounds_[2];
  uint64_t* into = bounds_.data() + at.bound;
  for (size_t i = 3; i < part.bounds_.size(); ++i) *into++ = part.bounds_[i] + shift;
}

void Oszlop::PlaceValues(const std::vector<size_t>& counts, const std::vector<size_t>& bytes,
                         std::vector<Placement>& at) {
  at.assign(counts.size(), Placement{});
  Placement end{words_.size(), bounds_.size(), bounds_.back()};
  size_t values = 0;
  for (size_t p = 0; p < counts.size(); ++p) {
    at[p] = end;
    end.bound += counts[p];
    end.byte += bytes[p];
    values += counts[p];
  }
  reserve(values, end.byte - bounds_.back());
  bounds_.resize(end.bound);
}

void Oszlop::CopyValuesIn(const Placement& at, const std::string_view* values, size_t count) {
  char* out = bytes_.get() + at.byte;
  uint64_t* bound = bounds_.data() + at.bound;
  uint64_t end = at.byte;
  for (size_t i = 0; i < count; ++i) {
    out = CopyBytes(out, values[i]);
    end += values[i].size();
    bound[i] = end;
  }
}

}  // namespace tablajoin
