// The join chain over tables on disk, for inputs that pass the memory
// budget.
//
// Its result is the in-memory chain's, byte for byte: rows ordered by A's
// row, then B's; repeated rows dropped from each input that may hold them,
// keeping last copies; a cross product where no column is shared; columns
// in name order at the end. The chain is a fold of steps over the tables:
//   - a run of joins whose tables A fit in memory together is one
//     StreamedJoins: B's rows streamed through all of them, and their
//     matches sorted once; where those are the result, it drains in ranges
//     merged and formatted on every worker and written in order;
//   - any other join, or a cross product, is a step of DiskJoin, over
//     tables split by hash into parts that fit.
// A step's rows go straight into the step after it, and are stored only
// where that step needs them as a table. Each row is read and written a
// small constant number of times per join: linear in the rows and the
// result, apart from the merges' log factor.
#ifndef TABLAJOIN_EXTERNAL_CHAIN_H_
#define TABLAJOIN_EXTERNAL_CHAIN_H_

#include <functional>
#include <vector>

#include "DiskJoin.h"
#include "JoinChain.h"
#include "OutputSink.h"
#include "StoredTable.h"

namespace tablajoin {

// Writes the block of Tn.Join(... T2.Join(T1)) of `tables` T1 .. Tn, named
// "result", to `out`; `observe`, where given, sees each join step. Throws
// SpillError, std::length_error at kRowLimit rows.
void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe = {});

}  // namespace tablajoin

#endif  // TABLAJOIN_EXTERNAL_CHAIN_H_
