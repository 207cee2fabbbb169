#include "Tabla.h"

#include <algorithm>
#include <ostream>

#include "RowView.h"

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

// B is taken by value, as the interface promises, so that a caller may move
// its table in; nothing here needs a copy of its own.
// cppcheck-suppress passedByValue
Tabla Tabla::Join(Tabla b) const {  // NOLINT(performance-unnecessary-value-param)
  Tabla result = JoinKeepingRepeatedRows(*this, b);
  RemoveRepeatedRows(result);
  SortColumnsByName(result);
  return result;
}

Tabla JoinKeepingRepeatedRows(const Tabla& a, const Tabla& b) {
  return Materialize(JoinViews(RowView(a), RowView(b)), "result");
}

void RemoveRepeatedRows(Tabla& t) {
  LargeVector<uint32_t> kept = LastCopies(RowView(t));
  if (kept.size() == t.Rows()) return;
  t = Materialize(RowView(t, std::move(kept)), t.nev);
}

void SortColumnsByName(Tabla& t) {
  std::stable_sort(t.oszlopok.begin(), t.oszlopok.end(),
                   [](const Oszlop& a, const Oszlop& b) { return a.Name() < b.Name(); });
}

void WriteTable(OutputSink& out, const Tabla& t) { WriteView(out, RowView(t), t.nev); }

std::ostream& operator<<(std::ostream& os, const Tabla& t) {
  OutputSink out(
      [&os](std::string_view s) {
        os.write(s.data(), static_cast<std::streamsize>(s.size()));
        return static_cast<bool>(os);
      },
      size_t{1} << 16);
  WriteTable(out, t);
  out.Flush();
  return os;
}
