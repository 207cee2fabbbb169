/*
 * Edits a table's list of columns: appending headers and values, ordering columns by name, and
 * copying headers alone.
 */
#include "Tabla.h"

#include <algorithm>

namespace tablajoin {

void Tabla::Beszur(std::string_view column_name, std::string_view type_word) {
  oszlopok.emplace_back(column_name, type_word);
}

void Tabla::Obeszur(std::string_view column_name, std::string_view value) {
  for (Oszlop& column : oszlopok) {
    if (column.Name() == column_name) {
      column.push_back(value);
      return;
    }
  }
}

void SortColumnsByName(Tabla& t) {
  // Whole columns change places, so entry r + 2 of each still belongs to row r.
  std::stable_sort(t.oszlopok.begin(), t.oszlopok.end(),
                   [](const Oszlop& a, const Oszlop& b) { return a.Name() < b.Name(); });
}

Tabla WithoutRows(const Tabla& t) {
  Tabla empty(t.nev);
  for (const Oszlop& column : t.oszlopok) empty.Beszur(column.Name(), column.TypeWord());
  return empty;
}

}  // namespace tablajoin
