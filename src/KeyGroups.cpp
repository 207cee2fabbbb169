#include "KeyGroups.h"

#include <numeric>

namespace tablajoin {

Groups GroupRows(const Cursors& k, size_t n) {
  const LargeVector<uint64_t> h = HashRows(k, n);
  const size_t in_half_one = CountInHalfOne(h);
  Groups groups(n - in_half_one, in_half_one, k.size());
  LargeVector<uint32_t>& group = groups.group;
  group.resize(n);
  groups.order.resize(n);
  RunHalves(n >= kParallelRows, [&](int half) {
    Groups::Half& own = groups.halves[half];
    own.keys.reserve((half ? in_half_one : n - in_half_one) * k.size());
    uint32_t fresh = own.first;  // the number the next new group gets
    for (size_t r = 0; r < n; ++r) {
      // Half the rows are the other thread's: twice as far ahead is as
      // many of this thread's rows.
      const size_t ahead = r + 2 * kPrefetchDistance;
      if (ahead < n && HashHalf(h[ahead]) == half) own.set.Prefetch(h[ahead]);
      if (HashHalf(h[r]) != half) continue;
      group[r] = own.set.FindOrInsert(h[r], fresh,
                                      [&](uint32_t g) { return KeyEquals(k, r, groups.KeyOf(g)); });
      if (group[r] == fresh) {
        for (const RowView::ColumnCursor& cursor : k) own.keys.push_back(cursor[r]);
        groups.order[fresh++] = static_cast<uint32_t>(r);
      }
    }
  });
  // Where every key is distinct, each group is one row and the numbers are
  // dense, so group g is row order[g], as placed above.
  const size_t groups0 = groups.halves[0].keys.size() / k.size();
  if (groups0 == n - in_half_one && groups.Count() == n) {
    groups.start.resize(n + 1);
    std::iota(groups.start.begin(), groups.start.end(), 0u);
    return groups;
  }
  // Otherwise a counting sort by group, stable, so each group keeps row
  // order.
  groups.start = StableCountingSort(
      n, groups.Count(), groups.halves[1].first, [&](size_t r) { return group[r]; },
      [&](size_t r, uint32_t at) { groups.order[at] = static_cast<uint32_t>(r); });
  return groups;
}

namespace {

// The group whose key equals that of each of the rows [begin, end) that
// `probe_keys` reads, or RowSet::kNoRow, into found.
//
// In two passes, so that every scattered read can be prefetched: the first
// finds each row's candidate group by hash alone; the second, knowing the
// candidates ahead, loads their keys early and confirms them byte by byte.
// A candidate that only shares the hash bits sends its row to a full search.
void FindGroupsInto(const Groups& groups, const Cursors& probe_keys, size_t begin, size_t end,
                    uint32_t* found) {
  LargeVector<uint64_t> hashes(end - begin);
  uint64_t* h = hashes.data() - begin;  // indexed by row, like found
  HashRowsInto(probe_keys, begin, end, h);
  for (size_t i = begin; i < end; ++i) {
    const size_t ahead = i + kPrefetchDistance;
    if (ahead < end) groups.SetFor(h[ahead]).Prefetch(h[ahead]);
    found[i] = groups.SetFor(h[i]).Find(h[i], [](uint32_t) { return true; });
  }
  for (size_t i = begin; i < end; ++i) {
    for (const RowView::ColumnCursor& cursor : probe_keys) PrefetchAhead(cursor, i, end);
    const size_t ahead = i + kPrefetchDistance, further = i + 2 * kPrefetchDistance;
    if (ahead < end && found[ahead] != RowSet::kNoRow) {
      const std::string_view* key = groups.KeyOf(found[ahead]);
      for (size_t j = 0; j < probe_keys.size(); ++j) __builtin_prefetch(key[j].data());
    }
    if (further < end && found[further] != RowSet::kNoRow) {
      __builtin_prefetch(groups.KeyOf(found[further]));
    }
    if (found[i] == RowSet::kNoRow || KeyEquals(probe_keys, i, groups.KeyOf(found[i]))) continue;
    found[i] = groups.SetFor(h[i]).Find(
        h[i], [&](uint32_t g) { return KeyEquals(probe_keys, i, groups.KeyOf(g)); });
  }
}

LargeVector<uint32_t> FindGroupsOfRows(const Groups& groups, const Cursors& probe_keys, size_t n) {
  LargeVector<uint32_t> found(n);
  RunInHalves(n, [&](size_t begin, size_t end) {
    FindGroupsInto(groups, probe_keys, begin, end, found.data());
  });
  return found;
}

}  // namespace

// Where all the key columns come from one source table not much longer than
// the view, the groups are found for the source's rows in their own order,
// and each row of the view looks its row's up: a scan of the source reads
// its keys in order, where the view, after earlier joins, would reach for
// every key with two cache misses (its boundary, then its bytes).
LargeVector<uint32_t> FindGroups(const Groups& groups, const RowView& v, const ColumnIndexes& k) {
  const Cursors probe_keys = CursorsOf(v, k);
  const uint32_t source = v.Columns()[k[0]].source;
  const size_t n = v.Rows(), source_rows = v.SourceRows(source);
  bool one_source = true;
  for (size_t j : k) one_source = one_source && v.Columns()[j].source == source;
  if (!one_source || source_rows > 2 * n) return FindGroupsOfRows(groups, probe_keys, n);

  LargeVector<uint32_t> in_source_order(source_rows);
  std::iota(in_source_order.begin(), in_source_order.end(), 0u);
  Cursors source_keys;
  for (const RowView::ColumnCursor& cursor : probe_keys) {
    source_keys.push_back(cursor.Reordered(in_source_order.data()));
  }
  const LargeVector<uint32_t> source_groups = FindGroupsOfRows(groups, source_keys, source_rows);
  const LargeVector<uint32_t>& source_row = v.RowNumbers(source);
  LargeVector<uint32_t> found(n);
  RunInHalves(n, [&](size_t begin, size_t end) {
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
