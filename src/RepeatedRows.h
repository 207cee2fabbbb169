// Removal of repeated rows: of each set of identical rows only the last
// copy stays, and the rest keep their order.
//
// A whole view is cleaned by hashing every row and inserting it into one
// set of row numbers that all the workers share, each walking a range of
// rows from its last up; of identical rows the set keeps the highest, the
// last copy. One pass, each row an expected constant-time insertion. A row
// is taken for a copy of the member whose hash bits it shares, and each
// such pair is compared in a second pass, in row order with the members
// loaded ahead; where one pair differs, the pass is made again comparing
// as it goes. First, one column is searched for a value met twice, in a
// sample of its rows and then in the same way: where there is none, no row
// repeats, and the pass over every value is saved.
// Inside a keyed join only the rows that can be copies are compared: copies
// share their key, so they fall in the same group of the grouped side, or
// meet the same group from the probed side.
#ifndef TABLAJOIN_REPEATED_ROWS_H_
#define TABLAJOIN_REPEATED_ROWS_H_

#include <cstdint>

#include "LargeMemory.h"
#include "RowView.h"
#include "Tabla.h"

namespace tablajoin {

struct Groups;

// A flag per row of `v`: set where no identical row follows.
LargeVector<uint8_t> LastCopyFlags(const RowView& v);
// The rows of `v`, in order, that no identical row follows.
LargeVector<uint32_t> LastCopies(const RowView& v);

// Drops every row that has an identical row somewhere below it.
void RemoveRepeatedRows(RowView& v);
void RemoveRepeatedRows(Tabla& t);

// Drops from `groups` every row of `grouped`, the view they group, that an
// identical row follows.
void RemoveRepeatsFromGroups(Groups& groups, const RowView& grouped);
// Unmatches (sets to RowSet::kNoRow) the group of every row of `probed`
// that an identical row follows; found[i] is row i's group in `groups`.
void RemoveRepeatsFromProbe(LargeVector<uint32_t>& found, const Groups& groups,
                            const RowView& probed);

}  // namespace tablajoin

#endif  // TABLAJOIN_REPEATED_ROWS_H_
