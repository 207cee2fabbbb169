// The join chain over tables on disk, for inputs that pass the memory
// budget.
//
// Its result is the in-memory chain's, byte for byte: rows ordered by A's
// row, then B's; repeated rows dropped from each input that may hold them,
// keeping last copies; a cross product where no column is shared; columns
// in name order at the end. How, within `memory` bytes:
//   - repeated rows: rows split by a hash of the whole row into parts that
//     fit, each part's last copies marked in a bit per row;
//   - a join: both sides split by a hash of their key into parts whose
//     smaller side fits (one part, read straight from the tables, where the
//     smaller table fits whole), each part joined by a hash table over its
//     smaller side, in slices where even that does not fit (a key shared by
//     too many rows), and the matches put back in (A row, B row) order by
//     an external merge sort;
//   - joins whose tables A fit in memory together: B's rows streamed
//     through all of them (a stored B on every worker, in stretches), and
//     their matches sorted once, by a key of the A rows each met, the last
//     join's first; where those are the result, it drains in ranges of
//     that key, merged and formatted on every worker and written in order;
//   - a cross product: A read once, B once per row of A unless it fits.
// Each row is read and written a small constant number of times per join:
// linear in the rows and the result, apart from the merge's log factor.
#ifndef TABLAJOIN_EXTERNAL_CHAIN_H_
#define TABLAJOIN_EXTERNAL_CHAIN_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "JoinChain.h"
#include "OutputSink.h"
#include "StoredTable.h"

namespace tablajoin {

// What a chain spilled, for tests and measurements.
struct SpillCounts {
  size_t partitioned = 0;         // tables split into parts by hash
  size_t extra_slices = 0;        // slices of a part past its first: it did not fit
  size_t runs = 0;                // sorted runs written
  size_t merge_passes = 0;        // merges of runs into fewer runs
  size_t joined_in_one_pass = 0;  // the most joins whose matches were sorted once
  size_t stretches = 0;           // the most stretches a table was read in, on workers at once
};

struct SpillBudget {
  size_t memory;                  // bytes the chain may hold at once
  std::string folder;             // where its spill files go
  SpillCounts* counts = nullptr;  // where given, what was spilled is counted
  // Bytes of each file buffer: a 64th of the memory, from 4 KiB to 1 MiB.
  size_t BufferBytes() const;
};

// Writes the block of Tn.Join(... T2.Join(T1)) of `tables` T1 .. Tn, named
// "result", to `out`; `observe`, where given, sees each join step. Throws
// SpillError, std::length_error at kRowLimit rows.
void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe = {});

}  // namespace tablajoin

#endif  // TABLAJOIN_EXTERNAL_CHAIN_H_
