// The reference: tables as plain lists of rows, and the plainest algorithms
// for the outcome the program promises, to test the real engine against.
//
// Nothing here is clever: a join through a hash map from each key to its
// rows, a set of rows seen for repeated rows, a stable sort of column indexes. Used
// by the unit tests, the end-to-end tests and the fuzz target.
#ifndef TABLAJOIN_TESTS_REFERENCE_JOIN_H_
#define TABLAJOIN_TESTS_REFERENCE_JOIN_H_

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Tabla.h"

namespace tablajoin {

struct PlainTable {
  std::vector<std::string> names, types;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const PlainTable&) const = default;
};

inline PlainTable ToPlain(const Tabla& t) {
  PlainTable p;
  for (const Oszlop& column : t.oszlopok) {
    p.names.emplace_back(column.Name());
    p.types.emplace_back(column.TypeWord());
  }
  for (size_t r = 0; r < t.Rows(); ++r) {
    auto& row = p.rows.emplace_back();
    for (const Oszlop& column : t.oszlopok) row.emplace_back(column.Value(r));
  }
  return p;
}

// Bytes compared unsigned, a prefix before what extends it.
inline bool ByteLess(const std::string& x, const std::string& y) {
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    auto bx = static_cast<unsigned char>(x[i]), by = static_cast<unsigned char>(y[i]);
    if (bx != by) return bx < by;
  }
  return x.size() < y.size();
}

// The values as one string that no other list of values gives: each
// value's length, then its bytes.
inline std::string Encoded(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& v : values) out += std::to_string(v.size()) + ':' + v;
  return out;
}

// Rows combine when equal on every shared name; A's columns first, then
// B's others; rows in A's order, then B's.
inline PlainTable PlainJoin(const PlainTable& a, const PlainTable& b) {
  std::vector<size_t> a_keys, b_keys, b_own;
  for (size_t j = 0; j < b.names.size(); ++j) {
    auto in_a = std::find(a.names.begin(), a.names.end(), b.names[j]);
    if (in_a == a.names.end()) {
      b_own.push_back(j);
    } else {
      a_keys.push_back(static_cast<size_t>(in_a - a.names.begin()));
      b_keys.push_back(j);
    }
  }
  auto key = [](const std::vector<std::string>& row, const std::vector<size_t>& columns) {
    std::vector<std::string> k;
    k.reserve(columns.size());
    for (size_t j : columns) k.push_back(row[j]);
    return Encoded(k);
  };
  std::unordered_map<std::string, std::vector<size_t>> b_rows;
  for (size_t r = 0; r < b.rows.size(); ++r) b_rows[key(b.rows[r], b_keys)].push_back(r);
  PlainTable out{a.names, a.types, {}};
  for (size_t j : b_own) {
    out.names.push_back(b.names[j]);
    out.types.push_back(b.types[j]);
  }
  for (const auto& row : a.rows) {
    auto found = b_rows.find(key(row, a_keys));
    if (found == b_rows.end()) continue;
    for (size_t r : found->second) {
      out.rows.push_back(row);
      for (size_t j : b_own) out.rows.back().push_back(b.rows[r][j]);
    }
  }
  return out;
}

// Of identical rows only the last copy stays; the rest keep their order.
inline PlainTable PlainRemoveRepeatedRows(PlainTable t) {
  std::unordered_set<std::string> seen;
  std::vector<std::vector<std::string>> kept;
  for (size_t r = t.rows.size(); r-- > 0;) {
    if (seen.insert(Encoded(t.rows[r])).second) kept.push_back(t.rows[r]);
  }
  std::reverse(kept.begin(), kept.end());
  t.rows = std::move(kept);
  return t;
}

// Columns in increasing byte order of their names, equal names in order.
inline PlainTable PlainSortColumns(const PlainTable& t) {
  std::vector<size_t> order(t.names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return ByteLess(t.names[x], t.names[y]); });
  PlainTable out;
  for (size_t j : order) {
    out.names.push_back(t.names[j]);
    out.types.push_back(t.types[j]);
  }
  for (const auto& row : t.rows) {
    auto& sorted = out.rows.emplace_back();
    for (size_t j : order) sorted.push_back(row[j]);
  }
  return out;
}

// Tabla::Join, step by step.
inline PlainTable PlainCleanJoin(const PlainTable& a, const PlainTable& b) {
  return PlainSortColumns(PlainRemoveRepeatedRows(PlainJoin(a, b)));
}

// The result of a whole input: Tn.Join(... T3.Join(T2.Join(T1)) ...), or
// for one table that table cleaned and sorted.
inline PlainTable PlainChain(const std::vector<PlainTable>& tables) {
  if (tables.size() == 1) return PlainSortColumns(PlainRemoveRepeatedRows(tables[0]));
  PlainTable result = tables[0];
  for (size_t i = 1; i < tables.size(); ++i) result = PlainCleanJoin(tables[i], result);
  return result;
}

// The table block of `t` named `name`, as the program writes it.
inline std::string PlainBlock(const PlainTable& t, const std::string& name) {
  std::string out = name + "(";
  for (size_t j = 0; j < t.names.size(); ++j) {
    out += (j ? ", " : "") + t.names[j] + " " + t.types[j];
  }
  out += ")\n";
  for (const auto& row : t.rows) {
    for (size_t j = 0; j < row.size(); ++j) {
      const bool quoted = t.types[j] != "int";
      out += std::string(j ? "," : "") + (quoted ? "'" : "") + row[j] + (quoted ? "'" : "");
    }
    out += '\n';
  }
  return out;
}

}  // namespace tablajoin

#endif  // TABLAJOIN_TESTS_REFERENCE_JOIN_H_
