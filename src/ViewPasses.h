// What the passes over views share: cursors over key columns, prefetching
// ahead of scattered reads, row hashes, and the split of rows between the
// two threads by hash. Internal to the view engine.
//
// Every pass here reads rows that earlier joins have scattered over their
// source tables, so each value costs cache misses unless it is fetched some
// rows before it is used; the helpers keep that distance in one place.
#ifndef TABLAJOIN_VIEW_PASSES_H_
#define TABLAJOIN_VIEW_PASSES_H_

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "Halves.h"
#include "LargeMemory.h"
#include "RowView.h"

namespace tablajoin {

// How far ahead of its use a value or a hash slot is fetched: enough to hide
// a cache miss behind the work on the rows in between.
inline constexpr size_t kPrefetchDistance = 16;

inline void CheckRowCount(size_t rows) {
  if (rows >= kRowLimit) throw std::length_error("a table has too many rows");
}

using ColumnIndexes = std::vector<size_t>;
using Cursors = std::vector<RowView::ColumnCursor>;

inline Cursors CursorsOf(const RowView& v, const ColumnIndexes& columns) {
  Cursors cursors;
  for (size_t j : columns) cursors.push_back(v.Cursor(j));
  return cursors;
}

// Prefetches for a pass over `n` rows, at row `row`, the value that the pass
// reads some rows later: a value costs two dependent cache misses (its
// boundary, then its bytes), so the first is started twice as far ahead.
inline void PrefetchAhead(const RowView::ColumnCursor& cursor, size_t row, size_t n) {
  if (row + 2 * kPrefetchDistance < n) cursor.Prefetch(row + 2 * kPrefetchDistance, false);
  if (row + kPrefetchDistance < n) cursor.Prefetch(row + kPrefetchDistance, true);
}

// Which of two halves a row with this hash belongs to, for the passes that
// split rows between the threads by hash: identical keys, and identical
// rows, share their hash, so they always fall in the same half. Bit 31 is
// free of the bits a RowSet picks its slots with.
inline int HashHalf(uint64_t hash) { return static_cast<int>((hash >> 31) & 1); }

// How many of the hashes `h` fall in half 1.
inline size_t CountInHalfOne(const LargeVector<uint64_t>& h) {
  size_t count = 0;
  for (uint64_t x : h) count += static_cast<size_t>(HashHalf(x));
  return count;
}

// One hash per row over the columns `k` for rows [begin, end) into h,
// computed a column at a time so that each pass reads one column in order.
void HashRowsInto(const Cursors& k, size_t begin, size_t end, uint64_t* h);
// The hashes of rows [0, n), on both threads.
LargeVector<uint64_t> HashRows(const Cursors& k, size_t n);

inline bool RowsEqual(const Cursors& k1, size_t row1, const Cursors& k2, size_t row2) {
  for (size_t i = 0; i < k1.size(); ++i) {
    if (!SameBytes(k1[i][row1], k2[i][row2])) return false;
  }
  return true;
}

// A stable counting sort of the items 0 .. n - 1 by key(i), each key below
// `keys`: place(i, k) gets each item's place k. Returns where each key's run
// starts, keys + 1 entries. Each thread counts and places the items of its
// half of the keys, those below `boundary` or the rest, so the counters and
// places they touch never overlap. Linear in n + keys.
template <class KeyOf, class PlaceFn>
LargeVector<uint32_t> StableCountingSort(size_t n, size_t keys, size_t boundary, KeyOf key,
                                         PlaceFn place) {
  const bool parallel = n >= kParallelRows;
  auto owns = [&](uint32_t k, int half) { return (k >= boundary) == (half == 1); };
  LargeVector<uint32_t> start(keys + 1, 0);
  RunHalves(parallel, [&](int half) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = key(i);
      if (owns(k, half)) ++start[k + 1];
    }
  });
  std::partial_sum(start.begin(), start.end(), start.begin());
  LargeVector<uint32_t> next_place(start.begin(), start.end() - 1);
  RunHalves(parallel, [&](int half) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = key(i);
      if (owns(k, half)) place(i, next_place[k]++);
    }
  });
  return start;
}

}  // namespace tablajoin

#endif  // TABLAJOIN_VIEW_PASSES_H_
