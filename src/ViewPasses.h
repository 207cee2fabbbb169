// What the passes over views share: cursors over key columns, prefetching
// ahead of scattered reads, row hashes, and the split of rows between the
// workers by hash. Internal to the view engine.
//
// Every pass here reads rows that earlier joins have scattered over their
// source tables, so each value costs cache misses unless it is fetched some
// rows before it is used; the helpers keep that distance in one place.
#ifndef TABLAJOIN_VIEW_PASSES_H_
#define TABLAJOIN_VIEW_PASSES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "Bytes.h"
#include "LargeMemory.h"
#include "RowView.h"
#include "Workers.h"

namespace tablajoin {

// How far ahead of its use a value or a hash slot is fetched: enough to hide
// a cache miss behind the work on the rows in between.
inline constexpr size_t kPrefetchDistance = 16;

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

// The rows [0, n) split by hash into parts, each part's rows in row order:
// part p holds rows[start[p] .. start[p + 1]). Identical keys, and identical
// rows, share their hash, so they fall in the same part, which one worker
// then owns alone.
struct HashParts {
  size_t count = 1;
  LargeVector<uint32_t> rows;
  std::vector<size_t> start;

  // The part of a row with hash `h`: from the low 32 bits, since a RowSet
  // picks its slots with the high ones, and members of one part must not
  // crowd into one stretch of its set.
  size_t PartOf(uint64_t h) const { return static_cast<size_t>(((h & 0xffffffffu) * count) >> 32); }
};

// The rows of `h` split into PartCount(h.size()) parts by their hashes: a
// count and a scatter per range of rows, both parallel and stable.
HashParts SplitByHash(const LargeVector<uint64_t>& h);

// How many places a cache line holds.
inline constexpr size_t kPlacesPerLine = 64 / sizeof(uint32_t);

// StableScatter where a range of items has, on average, less than a cache
// line of places in each part. Scattered straight, the ranges' runs of a
// part would share lines, which the workers would pass between their
// caches at almost every write: star's sort of a million rows by 100,000
// parts took 12-14 ms on two workers against 7 on one, and 6-8 this way.
// Each range is sorted by part into a stretch of its own first, and then
// each block of parts is gathered from every range's stretch in turn by
// one worker, which alone writes its parts' places, in order. Every block
// holds at least one part, as blocks <= parts.
template <class PartFn, class PlaceFn>
std::vector<size_t> StableScatterInRuns(size_t n, size_t parts, size_t ranges, PartFn part,
                                        PlaceFn place) {
  auto begin = [&](size_t r) { return n * r / ranges; };
  // ends[r * parts + p]: where range r's run of part p ends in its stretch
  // of `sorted`, which holds the range's items by part.
  LargeVector<uint32_t> ends(ranges * parts), sorted(n);
  RunTasks(ranges, [&](size_t r) {
    uint32_t* end = ends.data() + r * parts;
    std::fill(end, end + parts, 0);
    for (size_t i = begin(r); i < begin(r + 1); ++i) ++end[part(i)];
    uint32_t at = 0;
    for (size_t p = 0; p < parts; ++p) at += std::exchange(end[p], at);
    uint32_t* stretch = sorted.data() + begin(r);
    for (size_t i = begin(r); i < begin(r + 1); ++i)
      stretch[end[part(i)]++] = static_cast<uint32_t>(i);
  });
  auto run_begin = [&](size_t r, size_t p) { return p ? size_t{ends[r * parts + p - 1]} : 0; };
  // Blocks of parts whose ends stay in cache, enough to share out.
  const size_t blocks = std::min(parts, std::max(PartCount(n), (parts + 4095) / 4096));
  auto first_part = [&](size_t b) { return parts * b / blocks; };
  std::vector<size_t> block_start(blocks + 1, 0);
  for (size_t b = 0; b < blocks; ++b) {
    size_t items = 0;
    for (size_t r = 0; r < ranges; ++r) {
      items += ends[r * parts + first_part(b + 1) - 1] - run_begin(r, first_part(b));
    }
    block_start[b + 1] = block_start[b] + items;
  }
  std::vector<size_t> start(parts + 1);
  start[parts] = n;
  RunTasks(blocks, [&](size_t b) {
    size_t at = block_start[b];
    for (size_t p = first_part(b); p < first_part(b + 1); ++p) {
      start[p] = at;
      for (size_t r = 0; r < ranges; ++r) {
        const uint32_t* stretch = sorted.data() + begin(r);
        for (size_t k = run_begin(r, p); k < ends[r * parts + p]; ++k) place(stretch[k], at++);
      }
    }
  });
  return start;
}

// Places the items 0 .. n - 1 by part(i) < parts, stably: place(i, at)
// gets each item's place. Returns where each part starts, parts + 1
// entries. Counts and places a range of items per task, in parallel, or,
// where the ranges' runs of a part are short, StableScatterInRuns.
template <class PartFn, class PlaceFn>
std::vector<size_t> StableScatter(size_t n, size_t parts, PartFn part, PlaceFn place) {
  const size_t ranges = PartCount(n);
  if (ranges > 1 && n < ranges * parts * kPlacesPerLine) {
    return StableScatterInRuns(n, parts, ranges, part, place);
  }
  // Per range, then per part; 32 bits, as no count or place reaches
  // kRowLimit. Each range clears and counts into its own stretch: with many
  // parts the counters are megabytes, and their first touch, on one
  // thread, cost as much as the scatter.
  LargeVector<uint32_t> next(ranges * parts);
  auto begin = [&](size_t r) { return n * r / ranges; };
  RunTasks(ranges, [&](size_t r) {
    uint32_t* count = next.data() + r * parts;
    std::fill(count, count + parts, 0);
    for (size_t i = begin(r); i < begin(r + 1); ++i) ++count[part(i)];
  });
  std::vector<size_t> start(parts + 1);
  size_t at = 0;
  for (size_t p = 0; p < parts; ++p) {
    start[p] = at;
    for (size_t r = 0; r < ranges; ++r) {
      const size_t count = next[r * parts + p];
      next[r * parts + p] = static_cast<uint32_t>(at);
      at += count;
    }
  }
  start[parts] = at;
  // Range r's run of a part ends where range r + 1's begins, often within
  // one cache line, which two workers placing neighbouring ranges at once
  // would take from each other at every write there: far apart, a million
  // items by 1,000 parts took 0.52-0.77 ms on two workers instead of
  // 0.92-1.01 (0.72-0.75 on one), and 0.62-0.69 on eight instead of 0.80.
  const std::vector<size_t> order = FarApartOrder(ranges);
  RunTasks(ranges, [&](size_t task) {
    const size_t r = order[task];
    uint32_t* own = &next[r * parts];
    for (size_t i = begin(r); i < begin(r + 1); ++i) place(i, own[part(i)]++);
  });
  return start;
}

// n zeroed entries, cleared by the workers a stretch each: the first touch
// of the fresh pages is most of the cost, and a scatter into pages no one
// has touched yet makes its workers wait on one another's first touch.
template <class T>
LargeVector<T> ZeroedInParallel(size_t n) {
  LargeVector<T> v(n);
  ParallelFor(n,
              [&](size_t begin, size_t end) { std::fill(v.data() + begin, v.data() + end, T{}); });
  return v;
}

// The entries that the items 0 .. n - 1 make, in item order: item i makes
// count(i) entries; once all are counted, make(total) makes room for them,
// and write(i, at, from, to) writes item i's entries [from, to) from
// position `at` on. Counted first, per range of items, so that the room is
// made once and each range fills its own stretch of it, in parallel. A
// range with more than its share of the entries (a few items that make
// most of them, a key most rows hold) is filled in pieces of about that
// share, each from its own position, so no worker is left with most of
// the fill. Throws std::length_error where the entries would reach
// kRowLimit.
template <class CountFn, class MakeFn, class WriteFn>
void FillInItemOrder(size_t n, CountFn count, MakeFn make, WriteFn write) {
  const size_t ranges = PartCount(n);
  auto begin = [&](size_t r) { return n * r / ranges; };
  std::vector<size_t> offset(ranges + 1, 0);
  RunTasks(ranges, [&](size_t r) {
    size_t made = 0;
    for (size_t i = begin(r); i < begin(r + 1); ++i) made += count(i);
    offset[r + 1] = made;
  });
  std::partial_sum(offset.begin(), offset.end(), offset.begin());
  const size_t total = offset[ranges];
  CheckRowCount(total);
  make(total);
  struct Piece {
    size_t range, from, to;  // entries [from, to) of the whole, within the range
  };
  const size_t share = std::max<size_t>(1, total / PartCount(total));
  std::vector<Piece> pieces;
  for (size_t r = 0; r < ranges; ++r) {
    const size_t entries = offset[r + 1] - offset[r];
    const size_t split = std::max<size_t>(1, (entries + share - 1) / share);
    for (size_t k = 0; k < split; ++k) {
      pieces.push_back({r, offset[r] + entries * k / split, offset[r] + entries * (k + 1) / split});
    }
  }
  // A piece past its range's first counts its way to where it starts: a
  // pass over the range's counts, cheap beside the entries it then writes.
  RunTasks(pieces.size(), [&](size_t t) {
    const Piece piece = pieces[t];
    size_t at = offset[piece.range];
    for (size_t i = begin(piece.range); i < begin(piece.range + 1) && at < piece.to; ++i) {
      const size_t end = at + count(i);
      const size_t from = std::max(at, piece.from), to = std::min(end, piece.to);
      if (from < to) write(i, from, from - at, to - at);
      at = end;
    }
  });
}

// The items i of [0, n) for which keep(i) holds, in increasing order.
template <class KeepFn>
LargeVector<uint32_t> ItemsWhere(size_t n, KeepFn keep) {
  LargeVector<uint32_t> items;
  FillInItemOrder(
      n, [&](size_t i) -> size_t { return keep(i) ? 1 : 0; },
      [&](size_t total) { items.resize(total); },
      [&](size_t i, size_t at, size_t, size_t) { items[at] = static_cast<uint32_t>(i); });
  return items;
}

// The hash of row `row` over the columns `k`: each value's bytes chained
// on the hash of the values before it, from zero.
inline uint64_t HashRow(const Cursors& k, size_t row) {
  uint64_t h = 0;
  for (const RowView::ColumnCursor& cursor : k) h = HashBytes(cursor[row], h);
  return h;
}
// HashRow for rows [begin, end) into h, computed a column at a time so
// that each pass reads one column in order.
void HashRowsInto(const Cursors& k, size_t begin, size_t end, uint64_t* h);
// The hashes of rows [0, n), in parallel.
LargeVector<uint64_t> HashRows(const Cursors& k, size_t n);

// Hashes of the rows [begin, end) over the columns `k`, chained onto those
// h holds: for comparing rows of one view with one another
// (RowsEqualWithin), not with another view's, and cheaper than
// HashRowsInto.
void HashRowsWithinInto(const Cursors& k, size_t begin, size_t end, uint64_t* h);

// Whether rows a and b of one view hold equal values in the columns `k`.
inline bool RowsEqualWithin(const Cursors& k, size_t a, size_t b) {
  for (const RowView::ColumnCursor& cursor : k) {
    if (!cursor.ValuesEqual(a, b)) return false;
  }
  return true;
}

inline bool RowsEqual(const Cursors& k1, size_t row1, const Cursors& k2, size_t row2) {
  for (size_t i = 0; i < k1.size(); ++i) {
    if (!SameBytes(k1[i][row1], k2[i][row2])) return false;
  }
  return true;
}

// Places the items item(at), at in [begin, end), whose keys lie in [low,
// low + span), by key, stably, from place `begin` on, with one array of
// counts: `next`, span + 1 zeros, is counted into at the entry after each
// key's, summed into starts, and moved on to ends by the placement, so
// that next[k - low] ends up where key k + 1 starts.
template <class ItemFn, class KeyOf, class PlaceFn>
void CountingSortRange(size_t begin, size_t end, size_t low, size_t span, uint32_t* next,
                       ItemFn item, KeyOf key, PlaceFn place) {
  for (size_t at = begin; at < end; ++at) ++next[key(item(at)) - low + 1];
  next[0] = static_cast<uint32_t>(begin);
  std::partial_sum(next, next + span + 1, next);
  for (size_t at = begin; at < end; ++at) {
    const size_t i = item(at);
    place(i, next[key(i) - low]++);
  }
}

// StableCountingSort on the calling thread, its counts in the array of
// starts that it returns, shifted back into starts once the items are
// placed. A million items by 100,000 keys took 5.4 ms so, against 10 with
// an array of starts and one of next places, each of size_t (their fresh
// pages most of the difference); a large array is a block of huge pages.
template <class KeyOf, class PlaceFn>
LargeVector<uint32_t> CountingSortOnOneWorker(size_t n, size_t keys, KeyOf key, PlaceFn place) {
  LargeVector<uint32_t> key_start(keys + 1);
  std::fill(key_start.begin(), key_start.end(), 0);
  CountingSortRange(
      0, n, 0, keys, key_start.data(), [](size_t at) { return at; }, key, place);
  std::copy_backward(key_start.begin(), key_start.end() - 1, key_start.end());
  key_start[0] = 0;
  return key_start;
}

// A stable counting sort of the items 0 .. n - 1 by key(i), each key below
// `keys`, fewer than 2^32 items: place(i, k) gets each item's place k, and
// the place where each key's items start comes back (keys + 1 entries, the
// last n). Linear in n + keys. Which way goes by how many items each key
// has in a range of them, and by the workers:
// - each range holds runs of a key long enough to fill cache lines: one
//   parallel scatter (StableScatter);
// - otherwise, on two workers or one: CountingSortOnOneWorker. The ways
//   below pass over the items twice, and two workers gained nothing: a
//   million items by 100,000 keys took 12-13 ms on two against 5.4 on one
//   (star's joining 0.066 s on two cores against 0.059), by a million keys
//   4.8-5.1 ms against 2.9-3.0;
// - on more workers, with at least a counter per key and range: the
//   scatter, which sorts each range's short runs into a stretch of its own
//   first (StableScatterInRuns): about 7 ms for the 100,000 keys on four
//   and eight workers, where one worker left star's joining 2-5 ms slower;
// - with fewer items than keys in a range: two levels, so that both run in
//   parallel without a counter per key and range: the items go by key
//   range into parts (a stable scatter of their numbers), then each part
//   is counting-sorted on its own.
template <class KeyOf, class PlaceFn>
LargeVector<uint32_t> StableCountingSort(size_t n, size_t keys, KeyOf key, PlaceFn place) {
  const size_t parts = keys ? PartCount(n) : 1;
  const bool counter_per_range = keys * parts <= n;
  const bool long_runs = n >= parts * keys * kPlacesPerLine;
  if (parts == 1 || (!long_runs && WorkerCount() <= 2)) {
    return CountingSortOnOneWorker(n, keys, key, place);
  }
  if (counter_per_range) {
    const std::vector<size_t> start = StableScatter(
        n, keys, key, [&](size_t i, size_t at) { place(i, static_cast<uint32_t>(at)); });
    LargeVector<uint32_t> key_start(start.size());
    std::transform(start.begin(), start.end(), key_start.begin(),
                   [](size_t at) { return static_cast<uint32_t>(at); });
    return key_start;
  }
  LargeVector<uint32_t> key_start(keys + 1);
  key_start[keys] = static_cast<uint32_t>(n);
  // Part p holds the keys from p << shift on, at most `parts` parts: an
  // item's part is then a shift, where a division (key * parts / keys)
  // made a million items by a million keys take 11.7 ms on two workers,
  // against 2.9 on one.
  size_t shift = 0;
  while (((keys - 1) >> shift) >= parts) ++shift;
  const size_t key_parts = ((keys - 1) >> shift) + 1;
  auto lowest = [&](size_t p) { return std::min(keys, p << shift); };
  LargeVector<uint32_t> by_part = ZeroedInParallel<uint32_t>(n);
  const std::vector<size_t> part_start = StableScatter(
      n, key_parts, [&](size_t i) { return size_t{key(i)} >> shift; },
      [&](size_t i, size_t at) { by_part[at] = static_cast<uint32_t>(i); });
  // Part p counts into its own stretch of one block, from low + p on.
  LargeVector<uint32_t> counts(keys + key_parts);
  RunTasks(key_parts, [&](size_t p) {
    const size_t low = lowest(p), span = lowest(p + 1) - low;
    uint32_t* const next = counts.data() + low + p;
    std::fill(next, next + span + 1, 0);
    CountingSortRange(
        part_start[p], part_start[p + 1], low, span, next, [&](size_t at) { return by_part[at]; },
        key, place);
    key_start[low] = static_cast<uint32_t>(part_start[p]);
    std::copy(next, next + span - 1, key_start.begin() + static_cast<std::ptrdiff_t>(low + 1));
  });
  return key_start;
}

}  // namespace tablajoin

#endif  // TABLAJOIN_VIEW_PASSES_H_
