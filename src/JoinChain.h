// The join chain: folds the tables of an input into its one result.
#ifndef TABLAJOIN_JOIN_CHAIN_H_
#define TABLAJOIN_JOIN_CHAIN_H_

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
RowView JoinChain(std::vector<Tabla>& tables);

}  // namespace tablajoin

#endif  // TABLAJOIN_JOIN_CHAIN_H_
