// The join chain: folds the tables of an input into its one result.
#ifndef TABLAJOIN_LANC_H_
#define TABLAJOIN_LANC_H_

#include <vector>

#include "Tabla.h"

// For tables T1, T2, ..., Tn, the table Tn.Join(... T3.Join(T2.Join(T1)) ...),
// named "result"; for one table, that table without its repeated rows and with
// its columns in name order. Each table is released once it has been joined.
//
// It cleans only where the outcome needs it: repeated rows are removed from
// each input table once, since a join of tables without repeated rows has
// none and keeps the last copies in the same order; the columns are sorted
// once at the end, since no join looks at their order.
Tabla Osszefuz(std::vector<Tabla> tablak);

#endif  // TABLAJOIN_LANC_H_
