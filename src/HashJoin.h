// The natural join of two views.
//
// Rows join when they are equal on every column name the two views share;
// with no shared name, every row joins every row. The smaller side is
// grouped by key and the larger one probes it, so a join costs time linear
// in its inputs and its result; a cross product costs its result.
#ifndef TABLAJOIN_HASH_JOIN_H_
#define TABLAJOIN_HASH_JOIN_H_

#include "RowView.h"
#include "Tabla.h"

namespace tablajoin {

// Which inputs of a join may hold repeated rows that must take no part in
// it: of each set of identical rows of such an input, only the last copy
// joins.
struct RepeatedRowRemoval {
  bool in_a = false;
  bool in_b = false;
};

// The natural join of `a` and `b`: rows ordered by a's row, then b's; a's
// columns, then b's whose name a lacks. Repeated rows of the inputs named
// by `removal` take no part; a keyed join compares rows for that only where
// two of them meet the same group. Throws std::length_error at kRowLimit
// rows.
RowView JoinViews(const RowView& a, const RowView& b, RepeatedRowRemoval removal = {});

// Tabla::Join without its clean-up: A's columns, then B's unshared ones,
// repeated rows kept. Throws std::length_error at kRowLimit rows.
Tabla JoinKeepingRepeatedRows(const Tabla& a, const Tabla& b);

}  // namespace tablajoin

#endif  // TABLAJOIN_HASH_JOIN_H_
