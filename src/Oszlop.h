// Oszlop: one column of a table, an ordered list of byte strings.
//
// Entry 0 is the column name, entry 1 its type word, entries 2 onward the
// values, one per row (row r is entry r + 2). A column is a plain value:
// copies share nothing.
//
// No entry is a heap string of its own: millions of short values then cost a
// few allocations per column and stay close together in memory. While every
// value is at most kRovid bytes long, as keys and numbers mostly are, each
// sits in a slot with its length in the last byte, so that reading one in
// another table's order costs one cache miss: slots of 8 bytes while every
// value fits in 7, of 16 from the first one that does not. The first value
// longer than kRovid moves them all into one byte buffer with a boundary list
// beside it, where the name and type word always are. Entries are read as
// string_views that stay valid until the column is next changed.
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
  // The longest value a slot holds.
  static constexpr size_t kRovid = 15;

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
  size_t size() const { return hatarok_.size() - 1 + Rekeszek(); }
  size_t Sorok() const { return size() - 2; }

  // Entry `i`, unchecked: the caller keeps i < size().
  std::string_view operator[](size_t i) const {
    const size_t elol = hatarok_.size() - 1;
    if (i >= elol) return Rekeszben(Rekesz(i - elol), rekesz_);
    return std::string_view(bajtok_.get() + hatarok_[i], hatarok_[i + 1] - hatarok_[i]);
  }
  std::string_view Nev() const { return (*this)[0]; }
  std::string_view Tipus() const { return (*this)[1]; }
  std::string_view Ertek(size_t sor) const { return (*this)[sor + 2]; }

  // The storage itself, for passes over many entries that cannot afford a
  // bounds-kept accessor per value. With `rekeszek` set, value v is the
  // slot at rekeszek + (v << eltolas), of 1 << eltolas bytes. Otherwise
  // entry i is bajtok[hatarok[i], hatarok[i + 1]). Valid until the column
  // changes.
  struct Tarolo {
    const uint64_t* hatarok;
    const char* bajtok;
    const char* rekeszek;
    unsigned eltolas;
  };
  Tarolo Tarol() const;

  // The value in the slot of `meret` bytes at `r`: its bytes first, its
  // length in the slot's last byte.
  static std::string_view Rekeszben(const char* r, size_t meret) {
    return std::string_view(r, static_cast<unsigned char>(r[meret - 1]));
  }

  void push_back(std::string_view ertek) {
    if (!hosszu_) {
      if (ertek.size() >= rekesz_ || hatarok_.size() != 3) return Lassan(ertek);
      RekeszbeTesz(ertek);
      return;
    }
    const uint64_t vege = hatarok_.back();
    if (ertek.size() > bajtok_.size() - vege) return Lassan(ertek);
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
  size_t ErtekBajtok() const;

  // Whether every value is greater than the one before it, all by one of
  // two orders: shorter first, then byte by byte (ids: 9 < 10), or byte by
  // byte alone (sorted text). Either way no two values are equal.
  bool Novekvo() const;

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
  // A shift, not a division: this runs for every row read.
  size_t Rekeszek() const { return szavak_.size() >> (rekesz_ / 16); }
  const char* Rekesz(size_t k) const {
    return reinterpret_cast<const char*>(szavak_.data()) + k * rekesz_;
  }
  // Appends a slot for `ertek`, which is shorter than the slots: built in
  // registers and stored whole, so that no byte of it is left undefined.
  void RekeszbeTesz(std::string_view ertek) {
    const char* p = ertek.data();
    const size_t n = ertek.size();
    const uint64_t hossz = static_cast<uint64_t>(n) << 56;  // the slot's last byte
    if (rekesz_ == 8) {
      szavak_.push_back(Szokent(p, n) | hossz);
    } else {
      szavak_.push_back(Szokent(p, n < 8 ? n : 8));
      szavak_.push_back((n > 8 ? Szokent(p + 8, n - 8) : 0) | hossz);
    }
    rekeszek_bajtjai_ += n;
  }

  // Whether the next value may go into a slot: no value has been too long
  // for one yet, and the name and type word are in place.
  bool RekeszekbenTart() const { return !hosszu_ && hatarok_.size() == 3; }
  // push_back for everything but the common cases: the name or type word,
  // the first value too long for the slots, which moves every value to
  // wider slots or to the byte buffer first, and a value for which that
  // buffer must grow.
  void Lassan(std::string_view ertek);
  // Moves every value from 8-byte slots to 16-byte ones.
  void Szelesit();
  // Moves every value from the slots into the byte buffer, for good.
  void Hosszura();

  // Name, type word and, once hosszu_, every value, back to back in a plain
  // buffer: a string would insist on zeroing or on a library call for every
  // append. Entry i spans bajtok_[hatarok_[i], hatarok_[i + 1]); hatarok_[0]
  // is 0.
  NagyPuffer bajtok_;
  NagyVektor<uint64_t> hatarok_;
  // The values while they are short: entry hatarok_.size() - 1 + k is slot
  // k, the rekesz_ bytes from byte k * rekesz_ on.
  NagyVektor<uint64_t> szavak_;
  size_t rekesz_ = 8;
  size_t rekeszek_bajtjai_ = 0;
  bool hosszu_ = false;
};

#endif  // TABLAJOIN_OSZLOP_H_
