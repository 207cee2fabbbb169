// Tabla: a named table held column by column, and the operations on it.
//
// The table model keeps the names it is defined by, in Hungarian; everything
// else in the program is named in English. Glossary:
//   Tabla    table              Oszlop   column
//   Beszur   insert a column    Obeszur  insert a value
//   nev      name               oszlopok columns
//
// A table is a plain value: copying or assigning one copies its name and every
// column, and copies share nothing. When complete, all its columns hold the
// same number of entries, so row r is entry r + 2 of each. Names, type words
// and values are byte strings compared byte by byte, unsigned.
//
// Join is the natural join: rows of the two tables are combined when they are
// equal on every column name the tables share, or all with all when they share
// none. Its result, named "result", holds no repeated rows and has its columns
// in increasing byte order of their names. It is built by the view engine
// (HashJoin.cpp) and runs in time linear in the rows read and written; the
// writer, operator<<, is the view writer's (ViewWriter.cpp).
#ifndef TABLAJOIN_TABLA_H_
#define TABLAJOIN_TABLA_H_

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Oszlop.h"

namespace tablajoin {

// Row numbers travel in 32 bits: a table holds fewer rows than this.
inline constexpr size_t kRowLimit = UINT32_MAX;

// Throws std::length_error for a table of `rows` rows, the limit or more.
inline void CheckRowCount(uint64_t rows) {
  if (rows >= kRowLimit) throw std::length_error("a table has too many rows");
}

// A row of table A (x) and a row of table B (y), counted from 0, that join.
struct Pair {
  uint32_t x;
  uint32_t y;
};

class Tabla {
 public:
  explicit Tabla(std::string name) : nev(std::move(name)) {}

  // Appends a column holding just its name and type word.
  void Beszur(std::string_view column_name, std::string_view type_word);
  // Appends `value` to the first column named `column_name`; with no such
  // column the table stays as it was.
  void Obeszur(std::string_view column_name, std::string_view value);

  // Rows, counted on the first column; 0 for a table without columns.
  size_t Rows() const { return oszlopok.empty() ? 0 : oszlopok[0].Rows(); }

  // This table (A) joined with `b` and cleaned: rows ordered by A's row, then
  // by B's; each shared column once, with A's type word; of identical rows
  // only the last kept. Neither operand changes. Expects the names within each
  // table to be distinct. Throws std::length_error when the result would
  // reach kRowLimit rows.
  Tabla Join(Tabla b) const;

  std::string nev;
  std::vector<Oszlop> oszlopok;
};

// Stable sort of the columns by name.
void SortColumnsByName(Tabla& t);

// A table with `t`'s name and columns, and no rows.
Tabla WithoutRows(const Tabla& t);

// The table block of `t`: "nev(name type, ...)" and one row line per row,
// values bare where the type word is exactly "int" and in single quotes
// otherwise, nothing escaped.
std::ostream& operator<<(std::ostream& os, const Tabla& t);

}  // namespace tablajoin

using tablajoin::Oszlop;
using tablajoin::Pair;
using tablajoin::Tabla;

#endif  // TABLAJOIN_TABLA_H_
