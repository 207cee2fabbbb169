// The join chain: folds the tables of an input into its one result.
#ifndef TABLAJOIN_JOIN_CHAIN_H_
#define TABLAJOIN_JOIN_CHAIN_H_

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "RowView.h"
#include "Tabla.h"

namespace tablajoin {

// For tables T1, T2, ..., Tn, the table Tn.Join(... T3.Join(T2.Join(T1)) ...)
// as a view over the tables; for one table, that table without its repeated
// rows and with its columns in name order. The tables must outlive the view.
//
// It cleans only where the outcome needs it: a join of tables without
// repeated rows has none, and dropping them from each input first keeps the
// same last copies in the same order, so each join drops the repeated rows
// of the table it brings in, and of the first table, and only among the rows
// that meet, unless the table has a column whose values only grow (an
// ascending id), which proves it has none; the columns are sorted once at
// the end, since no join looks at their order.
//
// `observe`, where given, sees each join step as it is done.
struct JoinStep {
  size_t table;                          // table A's place in `tables`, from 1
  size_t a_rows, b_rows, result_rows;    // B being the join of the tables before
  std::vector<std::string_view> shared;  // the column names A and B share
};
RowView JoinChain(std::vector<Tabla>& tables,
                  const std::function<void(const JoinStep&)>& observe = {});

}  // namespace tablajoin

#endif  // TABLAJOIN_JOIN_CHAIN_H_
