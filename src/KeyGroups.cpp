#include "KeyGroups.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace tablajoin {

namespace {

// Groups the rows of part p of `groups`, which one worker owns: its set,
// its group numbers and its stretch of start and order.
void GroupPart(Groups& groups, const Cursors& k, const LargeVector<uint64_t>& h, size_t p) {
  const HashParts& parts = groups.parts;
  const size_t base = parts.start[p], end = parts.start[p + 1];
  RowSet& set = groups.sets[p].set;
  set = RowSet(end - base, groups.SlotsOf(p));
  uint32_t fresh = static_cast<uint32_t>(base);  // the number the next new group gets
  for (size_t i = base; i < end; ++i) {
    const uint32_t r = parts.rows[i];
    if (i + kPrefetchDistance < end) set.Prefetch(h[parts.rows[i + kPrefetchDistance]]);
    const uint32_t g = set.FindOrInsert(
        h[r], fresh, [&](uint32_t m) { return RowsEqualWithin(k, groups.first[m], r); });
    groups.group[r] = g;
    if (g != fresh) continue;
    groups.first[fresh++] = r;
  }
  // Where every key is distinct, each group is one row, placed in order.
  if (fresh == end) {
    for (size_t i = base; i < end; ++i) {
      groups.order[i] = parts.rows[i];
      groups.start[i] = static_cast<uint32_t>(i);
    }
    return;
  }
  // Otherwise a counting sort of the part's rows by group, stable, so each
  // group keeps row order; the numbers past the last group are empty.
  std::vector<uint32_t> next(fresh - base + 1, 0);
  for (size_t i = base; i < end; ++i) ++next[groups.group[parts.rows[i]] - base + 1];
  next[0] = static_cast<uint32_t>(base);
  std::partial_sum(next.begin(), next.end(), next.begin());
  for (size_t g = base; g < fresh; ++g) groups.start[g] = next[g - base];
  for (size_t g = fresh; g < end; ++g) groups.start[g] = static_cast<uint32_t>(end);
  for (size_t i = base; i < end; ++i) {
    const uint32_t r = parts.rows[i];
    groups.order[next[groups.group[r] - base]++] = r;
  }
}

}  // namespace

Groups GroupRows(const Cursors& k, size_t n) {
  const LargeVector<uint64_t> h = HashRows(k, n);
  Groups groups(SplitByHash(h), k);
  RunTasks(groups.parts.count, [&](size_t p) { GroupPart(groups, k, h, p); });
  groups.start[n] = static_cast<uint32_t>(n);
  return groups;
}

namespace {

// Groups whose first rows fit in cache, with their keys.
constexpr size_t kGroupsInCache = size_t{1} << 15;

// Starts one of the loads of group g's key that depend on each other, the
// one `steps` distances ahead of the read: its first row, the row's number
// in its source, its slot or boundary, its bytes.
void PrefetchKey(const Groups& groups, uint32_t g, size_t steps) {
  if (steps == 4) {
    __builtin_prefetch(&groups.first[g]);
    return;
  }
  const uint32_t first = groups.first[g];
  for (const RowView::ColumnCursor& key : groups.keys) {
    if (steps == 3) key.PrefetchRowNumber(first);
    if (steps <= 2) key.Prefetch(first, steps == 1);
  }
}

// FindGroupsInto for groups whose sets and keys stay in cache: one pass,
// each row hashed, found and confirmed at once, where two passes would only
// add a list of hashes to fill and read back.
void FindCachedGroupsInto(const Groups& groups, const Cursors& probe_keys, size_t begin, size_t end,
                          uint32_t* found) {
  for (size_t i = begin; i < end; ++i) {
    for (const RowView::ColumnCursor& cursor : probe_keys) PrefetchAhead(cursor, i, end);
    const uint64_t hash = HashRow(probe_keys, i);
    found[i] = groups.SetFor(hash).Find(
        hash, [&](uint32_t g) { return KeyEquals(probe_keys, i, groups, g); });
  }
}

// FindGroupsInto for groups too many to stay in cache, the rows [begin,
// end) of one batch, whose hashes `h` holds (indexed by row), in two
// passes, so that every scattered read can be prefetched: the first finds
// each row's candidate group by hash alone; the second, knowing the
// candidates ahead, loads their first rows' keys early, in steps as far
// apart as the loads depend on each other (the first row, its row number,
// its slot or boundary, its bytes), and confirms them byte by byte. A
// candidate that only shares the hash bits sends its row to a full search.
void FindGroupsOfBatch(const Groups& groups, const Cursors& probe_keys, size_t begin, size_t end,
                       const uint64_t* h, uint32_t* found) {
  for (size_t i = begin; i < end; ++i) {
    const size_t ahead = i + kPrefetchDistance;
    if (ahead < end) groups.SetFor(h[ahead]).Prefetch(h[ahead]);
    found[i] = groups.SetFor(h[i]).Find(h[i], [](uint32_t) { return true; });
  }
  for (size_t i = begin; i < end; ++i) {
    for (const RowView::ColumnCursor& cursor : probe_keys) PrefetchAhead(cursor, i, end);
    for (size_t steps = 1; steps <= 4; ++steps) {
      const size_t ahead = i + steps * kPrefetchDistance;
      if (ahead < end && found[ahead] != RowSet::kNoRow) PrefetchKey(groups, found[ahead], steps);
    }
    if (found[i] == RowSet::kNoRow || KeyEquals(probe_keys, i, groups, found[i])) continue;
    found[i] = groups.SetFor(h[i]).Find(
        h[i], [&](uint32_t g) { return KeyEquals(probe_keys, i, groups, g); });
  }
}

// Rows whose hashes FindGroupsInto holds at once: 64 KB, which stays in
// cache from the first pass over a batch to the second. A list for a whole
// range was a megabyte of fresh memory at every pass (125,000 rows, just
// under the size that gets huge pages): skewed's joining took 38 ms on two
// cores with it, 33 with batches.
constexpr size_t kHashBatch = 8192;

// The group whose key equals that of each of the rows [begin, end) that
// `probe_keys` reads, or RowSet::kNoRow, into found.
void FindGroupsInto(const Groups& groups, const Cursors& probe_keys, size_t begin, size_t end,
                    uint32_t* found) {
  if (groups.Count() < kGroupsInCache)
    return FindCachedGroupsInto(groups, probe_keys, begin, end, found);
  LargeVector<uint64_t> hashes(std::min(kHashBatch, end - begin));  // HashRowsInto clears it
  for (size_t from = begin; from < end; from += kHashBatch) {
    const size_t to = std::min(end, from + kHashBatch);
    uint64_t* h = hashes.data() - from;  // indexed by row, like found
    HashRowsInto(probe_keys, from, to, h);
    FindGroupsOfBatch(groups, probe_keys, from, to, h, found);
  }
}

LargeVector<uint32_t> FindGroupsOfRows(const Groups& groups, const Cursors& probe_keys, size_t n) {
  LargeVector<uint32_t> found(n);
  ParallelFor(n, [&](size_t begin, size_t end) {
    FindGroupsInto(groups, probe_keys, begin, end, found.data());
  });
  return found;
}

}  // namespace

// A view of a whole table is in its source's order already. Elsewhere, where
// all the key columns come from one source table not much longer than the
// view, the groups are found for the source's rows in their own order,
// and each row of the view looks its row's up: a scan of the source reads
// its keys in order, where the view, after earlier joins, would reach for
// every key with two cache misses (its boundary, then its bytes).
LargeVector<uint32_t> FindGroups(const Groups& groups, const RowView& v, const ColumnIndexes& k) {
  const Cursors probe_keys = CursorsOf(v, k);
  if (v.WholeTable()) return FindGroupsOfRows(groups, probe_keys, v.Rows());
  const uint32_t source = v.Columns()[k[0]].source;
  const size_t n = v.Rows(), source_rows = v.SourceRows(source);
  bool one_source = true;
  for (size_t j : k) one_source = one_source && v.Columns()[j].source == source;
  if (!one_source || source_rows > 2 * n) return FindGroupsOfRows(groups, probe_keys, n);

  Cursors source_keys;
  for (const RowView::ColumnCursor& cursor : probe_keys) {
    source_keys.push_back(cursor.Reordered(nullptr));  // the source's own order
  }
  const LargeVector<uint32_t> source_groups = FindGroupsOfRows(groups, source_keys, source_rows);
  const LargeVector<uint32_t>& source_row = v.RowNumbers(source);
  LargeVector<uint32_t> found(n);
  ParallelFor(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i + kPrefetchDistance < end) {
        __builtin_prefetch(&source_groups[source_row[i + kPrefetchDistance]]);
      }
      found[i] = source_groups[source_row[i]];
    }
  });
  return found;
}

}  // namespace tablajoin
