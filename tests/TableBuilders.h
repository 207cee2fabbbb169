// Helpers that build tables from literals and show them as plain values, so
// tests can compare whole tables in one assertion.
#ifndef TABLAJOIN_TESTS_TABLE_BUILDERS_H_
#define TABLAJOIN_TESTS_TABLE_BUILDERS_H_

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Tabla.h"

namespace tablajoin {

using RowList = std::vector<std::vector<std::string>>;
using Header = std::vector<std::pair<std::string, std::string>>;

inline Tabla MakeTable(const std::string& name, const Header& columns, const RowList& rows) {
  Tabla t(name);
  for (const auto& [column, type_word] : columns) t.Beszur(column, type_word);
  for (const auto& row : rows) {
    for (size_t j = 0; j < row.size(); ++j) t.oszlopok[j].push_back(row[j]);
  }
  return t;
}

// "name type" of each column, in column order.
inline std::vector<std::string> ColumnsOf(const Tabla& t) {
  std::vector<std::string> out;
  for (const Oszlop& column : t.oszlopok)
    out.push_back(std::string(column.Name()) + " " + std::string(column.TypeWord()));
  return out;
}

inline RowList RowsOf(const Tabla& t) {
  RowList out(t.Rows());
  for (size_t r = 0; r < out.size(); ++r) {
    for (const Oszlop& column : t.oszlopok) out[r].emplace_back(column.Value(r));
  }
  return out;
}

inline std::string AsText(const Tabla& t) {
  std::ostringstream s;
  s << t;
  return s.str();
}

// Names a parameterised case after its `description` field, as gtest wants it.
template <class Case>
std::string ByDescription(const testing::TestParamInfo<Case>& i) {
  std::string name = i.param.description;
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

}  // namespace tablajoin

#endif  // TABLAJOIN_TESTS_TABLE_BUILDERS_H_
