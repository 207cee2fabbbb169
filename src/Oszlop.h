// Oszlop: one column of a table, an ordered list of byte strings.
//
// Entry 0 is the column name, entry 1 its type word, entries 2 onward the
// values, one per row (row r is entry r + 2). A column is a plain value:
// copies share nothing.
//
// No entry is a heap string of its own: millions of short values then cost a
// few allocations per column and stay close together in memory. While every
// value is at most kMaxSlotValue bytes long, as keys and numbers mostly are, each
// sits in a slot with its length in the last byte, so that reading one in
// another table's order costs one cache miss: slots of 8 bytes while every
// value fits in 7, of 16 from the first one that does not. The first value
// longer than kMaxSlotValue moves them all into one byte buffer with a boundary list
// beside it, where the name and type word always are. Entries are read as
// string_views that stay valid until the column is next changed.
#ifndef TABLAJOIN_OSZLOP_H_
#define TABLAJOIN_OSZLOP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Bytes.h"
#include "LargeMemory.h"

namespace tablajoin {

class Oszlop {
 public:
  // The longest value a slot holds.
  static constexpr size_t kMaxSlotValue = 15;

  Oszlop(std::string_view name, std::string_view type_word);
  Oszlop(const Oszlop& m);
  Oszlop& operator=(const Oszlop& m);
  Oszlop(Oszlop&& m) noexcept { swap(m); }
  Oszlop& operator=(Oszlop&& m) noexcept {
    // Move-and-swap: m is moved from once, into the temporary.
    // cppcheck-suppress accessMoved
    Oszlop(std::move(m)).swap(*this);
    return *this;
  }
  ~Oszlop() = default;
  void swap(Oszlop& m) noexcept;

  // Number of entries, name and type word included; never below 2 unless
  // pop_back was called on a column with fewer values than that.
  size_t size() const { return bounds_.size() - 1 + SlotCount(); }
  size_t Rows() const { return size() - 2; }

  // The storage itself, for passes over many entries that cannot afford a
  // bounds-kept accessor per value. Valid until the column changes.
  struct Storage {
    const uint64_t* bounds;
    const char* bytes;
    const char* slots;  // null once the values are in the byte buffer
    unsigned slot_shift;

    // Value `row` (entry row + 2), unchecked: the one place that knows where
    // values are. In slots, value v is the slot at slots + (v << slot_shift);
    // in the byte buffer, entry v + 2.
    std::string_view Value(size_t row) const {
      if (slots) return SlotValue(slots + (row << slot_shift), size_t{1} << slot_shift);
      return Entry(row + 2);
    }
    // The words of value `row`'s slot, the second zero for 8-byte slots; the
    // caller keeps to slots. A slot holds its bytes, zeros, then its length,
    // so equal values of one column have equal words, and an empty one all
    // zeros.
    std::pair<uint64_t, uint64_t> SlotWords(size_t row) const {
      const char* slot = slots + (row << slot_shift);
      uint64_t first, second = 0;
      std::memcpy(&first, slot, 8);
      if (slot_shift == 4) std::memcpy(&second, slot + 8, 8);
      return {first, second};
    }
    // Entry `i` of the byte buffer: bytes[bounds[i], bounds[i + 1]).
    std::string_view Entry(size_t i) const {
      return std::string_view(bytes + bounds[i], bounds[i + 1] - bounds[i]);
    }
  };
  Storage storage() const {
    const char* slots = long_ ? nullptr : reinterpret_cast<const char*>(words_.data());
    return Storage{bounds_.data(), bytes_.get(), slots, slot_width_ == 16 ? 4u : 3u};
  }

  // Entry `i`, unchecked: the caller keeps i < size(). The name and type
  // word are always in the byte buffer; a value in a slot stands after them.
  std::string_view operator[](size_t i) const {
    const Storage s = storage();
    return i < bounds_.size() - 1 ? s.Entry(i) : s.Value(i - 2);
  }
  std::string_view Name() const { return (*this)[0]; }
  std::string_view TypeWord() const { return (*this)[1]; }
  std::string_view Value(size_t row) const { return (*this)[row + 2]; }

  // The value in the slot of `size` bytes at `r`: its bytes first, its
  // length in the slot's last byte.
  static std::string_view SlotValue(const char* r, size_t size) {
    return std::string_view(r, static_cast<unsigned char>(r[size - 1]));
  }

  void push_back(std::string_view value) {
    if (!long_) {
      if (value.size() >= slot_width_ || bounds_.size() != 3) return AppendSlowly(value);
      AppendSlot(value);
      return;
    }
    const uint64_t end = bounds_.back();
    if (value.size() > bytes_.size() - end) return AppendSlowly(value);
    CopyBytes(bytes_.get() + end, value);
    bounds_.push_back(end + value.size());
  }
  // Removes the last entry; the caller keeps size() > 0.
  void pop_back();
  // Removes every value, keeping the name, the type word, the memory and
  // the way values are kept, for values to come.
  void ClearValues();

  // Makes room for `values` more entries holding `bytes` bytes in all.
  void reserve(size_t values, size_t bytes);

  // Appends the values of `m` (its entries 2 onward), in order; `m` is
  // another column.
  void Append(const Oszlop& m);

  // Appending several columns at once, with the copying shared out: Place
  // sizes this column for the values of every column in `parts`, in order,
  // and says where each one's go; it returns false, changing nothing, where
  // their layouts differ from this column's, and then Append takes them one
  // by one. A column without values first takes the first part's layout.
  // CopyIn then copies one part into its place, and may run for different
  // parts at once.
  struct Placement {
    size_t word = 0, bound = 0;  // the first slot word or boundary it takes
    uint64_t byte = 0;           // its first byte in the byte buffer
  };
  bool Place(const std::vector<const Oszlop*>& parts, std::vector<Placement>& at);
  void CopyIn(const Placement& at, const Oszlop& part);
  // The same for values that each part holds as a list of views of bytes
  // kept elsewhere, into a column that keeps its values in its byte buffer:
  // PlaceValues sizes it for the values of every part in turn, part p's
  // being `counts[p]` values of `bytes[p]` bytes in all (Place uses it for
  // such a column); CopyValuesIn then copies one part's `count` values in,
  // and may run for different parts at once.
  void PlaceValues(const std::vector<size_t>& counts, const std::vector<size_t>& bytes,
                   std::vector<Placement>& at);
  void CopyValuesIn(const Placement& at, const std::string_view* values, size_t count);

  // Parsing the parts of a block at once, each part straight into its own
  // stretch of slots: OpenSlots makes room for `rows` more values, their
  // slots unwritten, and hands out where they are; where values are not
  // kept in slots it changes nothing, and the slots it hands out take no
  // value. Once every opened slot is written, CloseSlots counts in their
  // values' `bytes`; DropSlots instead drops the last `rows` values, opened
  // and not counted.
  struct OpenedSlots {
    uint64_t* words = nullptr;
    size_t width = 0;
    // Fills the slot of value `row` with `value`; false, writing nothing,
    // where the value does not fit the slots. May run for different rows at
    // once; reads nothing of the column itself, which other columns' parts
    // may be changing beside it.
    bool Write(size_t row, std::string_view value) const {
      if (value.size() >= width) return false;
      const auto [first, second] = SlotOf(value, width);
      uint64_t* at = words + row * (width / 8);
      at[0] = first;
      if (width == 16) at[1] = second;
      return true;
    }
  };
  OpenedSlots OpenSlots(size_t rows);
  void CloseSlots(size_t bytes) { slot_bytes_ += bytes; }
  void DropSlots(size_t rows) { words_.resize(words_.size() - rows * (slot_width_ / 8)); }

  // Keeps the values as one of `length` bytes needs, in wider slots or in
  // the byte buffer, as a push_back of one would.
  void WidenFor(size_t length);

  // Total bytes of the values (entries 2 onward).
  size_t ValueBytes() const;

  // By which of two orders each value is greater than the one before it:
  // shorter first, then byte by byte (ids: 9 < 10), or byte by byte alone
  // (sorted text). Either way no two values are equal.
  struct Growth {
    bool by_length = true, by_bytes = true;
    bool Either() const { return by_length || by_bytes; }
    // Keeps the orders by which `value` is also greater than `before`.
    void Follow(std::string_view before, std::string_view value) {
      by_bytes = by_bytes && before < value;
      by_length = by_length && (before.size() < value.size() ||
                                (before.size() == value.size() && before < value));
    }
    // Keeps the orders that `then` keeps too.
    void Follow(const Growth& then) {
      by_bytes = by_bytes && then.by_bytes;
      by_length = by_length && then.by_length;
    }
  };
  // The growth of the first `rows` values, at most Rows(), on the workers.
  Growth GrowthOf(size_t rows) const;
  // Whether every value is greater than the one before it, by one order.
  bool Increasing() const { return GrowthOf(Rows()).Either(); }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator(const Oszlop* column, size_t i) : column_(column), i_(i) {}
    std::string_view operator*() const { return (*column_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& m) const { return i_ == m.i_; }
    bool operator!=(const const_iterator& m) const { return i_ != m.i_; }

   private:
    const Oszlop* column_;
    size_t i_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  // A shift, not a division: this runs for every row read.
  size_t SlotCount() const { return words_.size() >> (slot_width_ / 16); }
  const char* Slot(size_t k) const {
    return reinterpret_cast<const char*>(words_.data()) + k * slot_width_;
  }
  // The words of the slot of `value`, which is shorter than the slots of
  // `width` bytes, the second for 16-byte slots only: built in registers
  // and stored whole, so that no byte of a slot is left undefined.
  static std::pair<uint64_t, uint64_t> SlotOf(std::string_view value, size_t width) {
    const char* p = value.data();
    const size_t n = value.size();
    const uint64_t length = static_cast<uint64_t>(n) << 56;  // the slot's last byte
    if (width == 8) return {LoadWord(p, n) | length, 0};
    return {LoadWord(p, n < 8 ? n : 8), (n > 8 ? LoadWord(p + 8, n - 8) : 0) | length};
  }
  // Appends the slot of `value`, which is shorter than the slots.
  void AppendSlot(std::string_view value) {
    const auto [first, second] = SlotOf(value, slot_width_);
    words_.push_back(first);
    if (slot_width_ == 16) words_.push_back(second);
    slot_bytes_ += value.size();
  }

  // Whether the next value may go into a slot: no value has been too long
  // for one yet, and the name and type word are in place.
  bool InSlots() const { return !long_ && bounds_.size() == 3; }
  // push_back for everything but the common cases: the name or type word,
  // the first value too long for the slots, which moves every value to
  // wider slots or to the byte buffer first, and a value for which that
  // buffer must grow.
  void AppendSlowly(std::string_view value);
  // Moves every value from 8-byte slots to 16-byte ones.
  void Widen();
  // Moves every value from the slots into the byte buffer, for good.
  void MoveToBuffer();

  // Name, type word and, once long_, every value, back to back in a plain
  // buffer: a string would insist on zeroing or on a library call for every
  // append. Entry i spans bytes_[bounds_[i], bounds_[i + 1]); bounds_[0]
  // is 0.
  LargeBuffer bytes_;
  LargeArray<uint64_t> bounds_;
  // The values while they are short: entry bounds_.size() - 1 + k is slot
  // k, the slot_width_ bytes from byte k * slot_width_ on.
  LargeArray<uint64_t> words_;
  size_t slot_width_ = 8;
  size_t slot_bytes_ = 0;
  bool long_ = false;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_OSZLOP_H_
