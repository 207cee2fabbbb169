// Oszlop: one column of a table, an ordered list of byte strings.
//
// Entry 0 is the column name, entry 1 its type word, entries 2 onward the
// values, one per row (row r is entry r + 2). A column is a plain value:
// copies share nothing.
//
// The entries are kept back to back in one byte buffer with a boundary list
// beside it, not as one heap string each: millions of short values then cost
// one allocation per column and stay close together in memory. Entries are
// read as string_views that stay valid until the column is next changed.
#ifndef TABLAJOIN_OSZLOP_H_
#define TABLAJOIN_OSZLOP_H_

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bajtok.h"
#include "Memoria.h"

class Oszlop {
 public:
  Oszlop(std::string_view nev, std::string_view tipus);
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
  size_t size() const { return hatarok_.size() - 1; }
  size_t Sorok() const { return size() - 2; }

  // Entry `i`, unchecked: the caller keeps i < size().
  std::string_view operator[](size_t i) const {
    return std::string_view(bajtok_.get() + hatarok_[i], hatarok_[i + 1] - hatarok_[i]);
  }
  std::string_view Nev() const { return (*this)[0]; }
  std::string_view Tipus() const { return (*this)[1]; }
  std::string_view Ertek(size_t sor) const { return (*this)[sor + 2]; }

  // The storage itself, for passes over many entries that cannot afford a
  // bounds-kept accessor per value: entry i is
  // bajtok[hatarok[i], hatarok[i + 1]). Valid until the column changes.
  struct Tarolo {
    const uint64_t* hatarok;
    const char* bajtok;
  };
  Tarolo Tarol() const { return Tarolo{hatarok_.data(), bajtok_.get()}; }

  void push_back(std::string_view ertek) {
    const uint64_t vege = hatarok_.back();
    if (ertek.size() > bajtok_.size() - vege) return Novelve(ertek);
    Masol(bajtok_.get() + vege, ertek);
    hatarok_.push_back(vege + ertek.size());
  }
  // Removes the last entry; the caller keeps size() > 0.
  void pop_back();

  // Makes room for `ertekek` more entries holding `bajtok` bytes in all.
  void reserve(size_t ertekek, size_t bajtok);

  // Appends the values of `m` (its entries 2 onward), in order; `m` is
  // another column.
  void Hozzafuz(const Oszlop& m);

  // Total bytes of the values (entries 2 onward).
  size_t ErtekBajtok() const { return hatarok_.back() - hatarok_[2]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator(const Oszlop* o, size_t i) : o_(o), i_(i) {}
    std::string_view operator*() const { return (*o_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& m) const { return i_ == m.i_; }
    bool operator!=(const const_iterator& m) const { return i_ != m.i_; }

   private:
    const Oszlop* o_;
    size_t i_;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

 private:
  // Appends `ertek` after moving the bytes to a larger buffer; `ertek` may
  // be one of this column's own entries.
  void Novelve(std::string_view ertek);

  // The bytes of all entries, back to back, in a plain buffer: a string
  // would insist on zeroing or on a library call for every append.
  NagyPuffer bajtok_;
  // Entry i spans bajtok_[hatarok_[i], hatarok_[i + 1]); hatarok_[0] is 0.
  NagyVektor<uint64_t> hatarok_;
};

#endif  // TABLAJOIN_OSZLOP_H_
