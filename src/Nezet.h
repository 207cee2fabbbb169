// Nezet: a table whose values stay in the tables it was joined from.
//
// Each column of a view points at a column of one source table; each row of
// the view holds one row number per source table. Joining views therefore
// moves 4-byte row numbers, never strings, and a chain of joins copies each
// value once, when the result is written or made into a Tabla. The source
// tables must outlive every view over them and must not change meanwhile.
#ifndef TABLAJOIN_NEZET_H_
#define TABLAJOIN_NEZET_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "Kimenet.h"
#include "Tabla.h"

class Nezet {
 public:
  // Every row and column of `t`, in order; rows counted on its first column.
  explicit Nezet(const Tabla& t);
  // The rows `sorok` of `t`, in that order; each below t.Sorok().
  Nezet(const Tabla& t, NagyVektor<uint32_t> sorok);

  struct Oszlopa {
    const Oszlop* oszlop;  // name, type word and values
    uint32_t forras;       // the row-number list that picks its values
  };

  size_t Sorok() const { return sorok_; }
  const std::vector<Oszlopa>& Oszlopok() const { return oszlopok_; }
  // The row of source `forras` that each row of the view takes its values from.
  const NagyVektor<uint32_t>& Sorszamai(uint32_t forras) const { return sorszamok_[forras]; }
  // The rows of source `forras` itself: every row number above is below it.
  size_t ForrasSorai(uint32_t forras) const { return forras_sorok_[forras]; }

  // Reads one column of the view, row by row, with raw pointers: the hot
  // loops hold one per column instead of walking vectors for every value.
  class Mutato {
   public:
    // The value in row `sor`; empty where the source column is shorter than
    // its table's first column.
    std::string_view operator[](size_t sor) const {
      uint32_t f = sorszam_[sor];
      if (f >= sorok_) return std::string_view();
      if (tarolo_.rekeszek) {
        return Oszlop::Rekeszben(tarolo_.rekeszek + (size_t{f} << tarolo_.eltolas),
                                 size_t{1} << tarolo_.eltolas);
      }
      return std::string_view(tarolo_.bajtok + tarolo_.hatarok[f + 2],
                              tarolo_.hatarok[f + 3] - tarolo_.hatarok[f + 2]);
    }

    // Starts loading row `sor`'s value: call with adat false some rows
    // before the call with adat true, and that some rows before the read.
    // A value in a slot is one load, started by the earlier call.
    void Elore(size_t sor, bool adat) const {
      uint32_t f = sorszam_[sor];
      if (f >= sorok_) return;
      if (tarolo_.rekeszek) {
        if (!adat) __builtin_prefetch(tarolo_.rekeszek + (size_t{f} << tarolo_.eltolas));
      } else if (adat) {
        __builtin_prefetch(tarolo_.bajtok + tarolo_.hatarok[f + 2]);
      } else {
        __builtin_prefetch(tarolo_.hatarok + f + 2);
      }
    }

    // This column read in another row order: row i is source row sorszam[i].
    Mutato Atsorolva(const uint32_t* sorszam) const {
      Mutato m = *this;
      m.sorszam_ = sorszam;
      return m;
    }

   private:
    friend class Nezet;
    const uint32_t* sorszam_;
    Oszlop::Tarolo tarolo_;
    size_t sorok_;
  };
  Mutato Mutatoja(size_t j) const {
    Mutato m;
    m.sorszam_ = sorszamok_[oszlopok_[j].forras].data();
    m.tarolo_ = oszlopok_[j].oszlop->Tarol();
    m.sorok_ = oszlopok_[j].oszlop->Sorok();
    return m;
  }

  // Stable sort of the columns by name.
  void OszlopokatRendez();

  // Marks the view's repeated rows, all but the last copy of each, to be
  // dropped by the next Kapcsol, or by Tisztit. A keyed join drops only what
  // its result would hold: copies share their key, so it compares rows only
  // where two of them meet the same group.
  void Tisztitandonak() { tisztitando_ = true; }
  bool Tisztitando() const { return tisztitando_; }

  // The view's rows `sorok`, ascending, each below Sorok().
  Nezet Szukitve(const NagyVektor<uint32_t>& sorok) const;

  // The natural join of `a` and `b`, uncleaned but for the views marked
  // Tisztitando, whose repeated rows take no part: rows ordered by a's row,
  // then b's; a's columns, then b's whose name a lacks; with no shared name,
  // every row of a with every row of b. Throws std::length_error at
  // kSorKorlat rows.
  friend Nezet Kapcsol(const Nezet& a, const Nezet& b);
  // Drops the view's repeated rows, all but the last copy of each, now.
  friend void Tisztit(Nezet& v);

 private:
  Nezet() = default;

  std::vector<NagyVektor<uint32_t>> sorszamok_;  // per source, one per row
  std::vector<size_t> forras_sorok_;             // per source, its table's rows
  std::vector<Oszlopa> oszlopok_;
  size_t sorok_ = 0;
  bool tisztitando_ = false;
};

Nezet Kapcsol(const Nezet& a, const Nezet& b);
void Tisztit(Nezet& v);

// The rows of `v`, in order, that no identical row follows: of each group of
// identical rows, the last.
NagyVektor<uint32_t> UtolsoPeldanyok(const Nezet& v);
// The same as a flag per row.
NagyVektor<uint8_t> UtolsoJelek(const Nezet& v);

// A Tabla named `nev` holding copies of the view's values.
Tabla Megvalosit(const Nezet& v, std::string nev);

// The view as a table block named `nev`, in the notation Kiir(Tabla) writes.
void Kiir(Kimenet& ki, const Nezet& v, std::string_view nev);

#endif  // TABLAJOIN_NEZET_H_
