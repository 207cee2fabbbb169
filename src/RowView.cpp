#include "RowView.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "Halves.h"
#include "Hash.h"

namespace {

// How far ahead of its use a hash slot is fetched: enough to hide a cache
// miss behind the work on the rows in between.
constexpr size_t kPrefetchDistance = 16;

void CheckRowCount(size_t rows) {
  if (rows >= kRowLimit) throw std::length_error("a table has too many rows");
}

using ColumnIndexes = std::vector<size_t>;
using Cursors = std::vector<RowView::ColumnCursor>;

// Prefetches for a pass over `n` rows, at row `row`, the value that the pass
// reads some rows later: rows joined in another table's order are spread
// all over their source, and each value costs two dependent cache misses.
inline void PrefetchAhead(const RowView::ColumnCursor& m, size_t row, size_t n) {
  if (row + 2 * kPrefetchDistance < n) m.Prefetch(row + 2 * kPrefetchDistance, false);
  if (row + kPrefetchDistance < n) m.Prefetch(row + kPrefetchDistance, true);
}

Cursors CursorsOf(const RowView& v, const ColumnIndexes& k) {
  Cursors m;
  for (size_t j : k) m.push_back(v.Cursor(j));
  return m;
}

// Which of two halves a row with this hash belongs to, for the passes that
// split rows between the threads by hash: identical keys, and identical
// rows, share their hash, so they always fall in the same half. Bit 31 is
// free of the bits a RowSet picks its slots with.
inline int HashHalf(uint64_t hash) { return static_cast<int>((hash >> 31) & 1); }

// How many of the hashes `h` fall in half 1.
size_t CountInHalfOne(const LargeVector<uint64_t>& h) {
  size_t count = 0;
  for (uint64_t x : h) count += static_cast<size_t>(HashHalf(x));
  return count;
}

// A stable counting sort of the items 0 .. n - 1 by key(i), each key below
// `keys`: place(i, k) gets each item's place k. Returns where each key's
// run starts, keys + 1 entries. Each thread counts and places the items
// of its half of the keys, those below `boundary` or the rest, so the counters
// and places they touch never overlap.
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

// One hash per row over the columns `k` for rows [begin, end) into h,
// computed a column at a time so that each pass reads one column in order.
void HashRowsInto(const Cursors& k, size_t begin, size_t end, uint64_t* h) {
  std::fill(h + begin, h + end, 0);
  for (const RowView::ColumnCursor& m : k) {
    for (size_t r = begin; r < end; ++r) {
      PrefetchAhead(m, r, end);
      h[r] = HashBytes(m[r], h[r]);
    }
  }
}

LargeVector<uint64_t> HashRows(const Cursors& k, size_t n) {
  LargeVector<uint64_t> h(n);
  RunInHalves(n, [&](size_t begin, size_t end) { HashRowsInto(k, begin, end, h.data()); });
  return h;
}

bool RowsEqual(const Cursors& k1, size_t s1, const Cursors& k2, size_t s2) {
  for (size_t i = 0; i < k1.size(); ++i) {
    if (!SameBytes(k1[i][s1], k2[i][s2])) return false;
  }
  return true;
}

// The rows of a view grouped by key: group g holds the rows
// order[start[g]] .. order[start[g + 1] - 1], in row order.
//
// One hash bit splits the keys in two halves, each with a set of its own
// that maps a key's hash to its group, so that a thread can build each. The
// groups of half 1 are numbered from half[1].first, the number of rows in
// half 0, on; as group numbers carry no order, the numbers that half 0
// leaves unused are just empty groups.
struct Groups {
  // A cache line of its own: each half is built by a thread of its own, and
  // halves that shared a line would take it from each other at every row.
  struct alignas(64) Half {
    explicit Half(size_t rows) : set(rows) {}
    RowSet set;
    LargeVector<std::string_view> keys;  // oszlopok per group
    uint32_t first = 0;                  // its first group's number
  };

  Groups(size_t rows0, size_t rows1, size_t key_columns)
      : half{Half(rows0), Half(rows1)}, columns(key_columns) {
    half[1].first = static_cast<uint32_t>(rows0);
  }
  const RowSet& SetFor(uint64_t hash) const { return half[HashHalf(hash)].set; }
  // The key of group g, kept here so that a probe compares with it directly
  // instead of reaching through row numbers into the group's first row.
  const std::string_view* KeyOf(uint32_t g) const {
    const Half& f = half[g >= half[1].first];
    return &f.keys[(g - f.first) * columns];
  }
  size_t Count() const { return half[1].first + half[1].keys.size() / columns; }

  Half half[2];
  size_t columns;
  LargeVector<uint32_t> start, order;
  LargeVector<uint32_t> group;  // each row's group
};

bool KeyEquals(const Cursors& k, size_t row, const std::string_view* key) {
  for (size_t i = 0; i < k.size(); ++i) {
    if (!SameBytes(k[i][row], key[i])) return false;
  }
  return true;
}

// Groups the `n` rows whose keys `k` reads, each half of the keys on a
// thread of its own.
Groups GroupRows(const Cursors& k, size_t n) {
  const LargeVector<uint64_t> h = HashRows(k, n);
  const size_t in_half_one = CountInHalfOne(h);
  Groups cs(n - in_half_one, in_half_one, k.size());
  LargeVector<uint32_t>& group = cs.group;
  group.resize(n);
  cs.order.resize(n);
  const bool parallel = n >= kParallelRows;
  RunHalves(parallel, [&](int half) {
    Groups::Half& f = cs.half[half];
    f.keys.reserve((half ? in_half_one : n - in_half_one) * k.size());
    uint32_t fresh = f.first;  // the number the next new group gets
    for (size_t r = 0; r < n; ++r) {
      // Half the rows are the other thread's: twice as far ahead is as
      // many of this thread's rows.
      const size_t ahead = r + 2 * kPrefetchDistance;
      if (ahead < n && HashHalf(h[ahead]) == half) f.set.Prefetch(h[ahead]);
      if (HashHalf(h[r]) != half) continue;
      group[r] =
          f.set.FindOrInsert(h[r], fresh, [&](uint32_t g) { return KeyEquals(k, r, cs.KeyOf(g)); });
      if (group[r] == fresh) {
        for (const RowView::ColumnCursor& m : k) f.keys.push_back(m[r]);
        cs.order[fresh++] = static_cast<uint32_t>(r);
      }
    }
  });
  // Where every key is distinct, each group is one row and the numbers are
  // dense, so group g is row order[g], as placed above.
  const size_t groups0 = cs.half[0].keys.size() / k.size();
  if (groups0 == n - in_half_one && cs.Count() == n) {
    cs.start.resize(n + 1);
    std::iota(cs.start.begin(), cs.start.end(), 0u);
    return cs;
  }
  // Otherwise a counting sort by group, stable, so each group keeps row
  // order.
  cs.start = StableCountingSort(
      n, cs.Count(), cs.half[1].first, [&](size_t r) { return group[r]; },
      [&](size_t r, uint32_t at) { cs.order[at] = static_cast<uint32_t>(r); });
  return cs;
}

// The group in `cs` whose key equals that of each of the rows [begin, end)
// that `probe_keys` reads, or RowSet::kNoRow, into candidate.
//
// In two passes, so that every scattered read can be prefetched: the first
// finds each row's candidate group by hash alone; the second, knowing the
// candidates ahead, loads their keys early and confirms them byte by byte.
// A candidate that only shares the hash bits sends its row to a full search.
void FindGroupsInto(const Groups& cs, const Cursors& probe_keys, size_t begin, size_t end,
                    uint32_t* candidate) {
  LargeVector<uint64_t> storage(end - begin);
  uint64_t* h = storage.data() - begin;  // indexed by row, like candidate
  HashRowsInto(probe_keys, begin, end, h);
  for (size_t i = begin; i < end; ++i) {
    if (i + kPrefetchDistance < end)
      cs.SetFor(h[i + kPrefetchDistance]).Prefetch(h[i + kPrefetchDistance]);
    candidate[i] = cs.SetFor(h[i]).Find(h[i], [](uint32_t) { return true; });
  }
  for (size_t i = begin; i < end; ++i) {
    for (const RowView::ColumnCursor& m : probe_keys) PrefetchAhead(m, i, end);
    if (i + kPrefetchDistance < end && candidate[i + kPrefetchDistance] != RowSet::kNoRow) {
      const std::string_view* key = cs.KeyOf(candidate[i + kPrefetchDistance]);
      for (size_t j = 0; j < probe_keys.size(); ++j) __builtin_prefetch(key[j].data());
    }
    if (i + 2 * kPrefetchDistance < end && candidate[i + 2 * kPrefetchDistance] != RowSet::kNoRow) {
      __builtin_prefetch(cs.KeyOf(candidate[i + 2 * kPrefetchDistance]));
    }
    if (candidate[i] == RowSet::kNoRow || KeyEquals(probe_keys, i, cs.KeyOf(candidate[i])))
      continue;
    candidate[i] = cs.SetFor(h[i]).Find(
        h[i], [&](uint32_t m) { return KeyEquals(probe_keys, i, cs.KeyOf(m)); });
  }
}

LargeVector<uint32_t> GroupsOfRows(const Groups& cs, const Cursors& probe_keys, size_t n) {
  LargeVector<uint32_t> candidate(n);
  RunInHalves(n, [&](size_t begin, size_t end) {
    FindGroupsInto(cs, probe_keys, begin, end, candidate.data());
  });
  return candidate;
}

// GroupsOfRows for the rows of view `v` whose keys are its columns `k`.
//
// Where all the key columns come from one source table not much longer than
// the view, the groups are found for the source's rows in their own order,
// and each row of the view looks its row's up: a scan of the source reads
// its keys in order, where the view, after earlier joins, would reach for
// every key with two cache misses (its boundary, then its bytes).
LargeVector<uint32_t> GroupsOfViewRows(const Groups& cs, const RowView& v, const ColumnIndexes& k) {
  const Cursors probe_keys = CursorsOf(v, k);
  const uint32_t source = v.Columns()[k[0]].source;
  const size_t n = v.Rows(), source_rows = v.SourceRows(source);
  bool one_source = true;
  for (size_t j : k) one_source = one_source && v.Columns()[j].source == source;
  if (!one_source || source_rows > 2 * n) return GroupsOfRows(cs, probe_keys, n);

  LargeVector<uint32_t> order(source_rows);
  std::iota(order.begin(), order.end(), 0u);
  Cursors source_keys;
  for (const RowView::ColumnCursor& m : probe_keys)
    source_keys.push_back(m.Reordered(order.data()));
  const LargeVector<uint32_t> source_groups = GroupsOfRows(cs, source_keys, source_rows);
  const LargeVector<uint32_t>& source_row = v.RowNumbers(source);
  LargeVector<uint32_t> groups(n);
  RunInHalves(n, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (i + kPrefetchDistance < end)
        __builtin_prefetch(&source_groups[source_row[i + kPrefetchDistance]]);
      groups[i] = source_groups[source_row[i]];
    }
  });
  return groups;
}

// Which of the rows `candidates` of `v` (ascending) an identical one of them
// follows: drop becomes a flag per row of v, set for those, and true comes
// back; where there are none, drop is left alone and false comes back.
bool EarlierCopies(const RowView& v, const LargeVector<uint32_t>& candidates,
                   LargeVector<uint8_t>& drop) {
  if (candidates.empty()) return false;
  const LargeVector<uint8_t> last_flags = LastCopyFlags(v.Subset(candidates));
  bool any = false;
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (last_flags[k]) continue;
    if (!any) drop.assign(v.Rows(), 0);
    any = true;
    drop[candidates[k]] = 1;
  }
  return any;
}

// Drops from the groups of `cs` every row of `v`, the view grouped, that an
// identical row follows. Copies share their key, so only groups of two or
// more rows can hold any, and only their rows are compared.
void RemoveRepeatsFromGroups(Groups& cs, const RowView& v) {
  LargeVector<uint32_t> candidates;
  for (size_t r = 0; r < cs.group.size(); ++r) {
    const uint32_t g = cs.group[r];
    if (cs.start[g + 1] - cs.start[g] >= 2) candidates.push_back(static_cast<uint32_t>(r));
  }
  LargeVector<uint8_t> drop;
  if (!EarlierCopies(v, candidates, drop)) return;
  uint32_t out = 0;
  for (size_t g = 0; g < cs.Count(); ++g) {
    const uint32_t begin = cs.start[g], end = cs.start[g + 1];
    cs.start[g] = out;
    for (uint32_t e = begin; e < end; ++e) {
      if (!drop[cs.order[e]]) cs.order[out++] = cs.order[e];
    }
  }
  cs.start[cs.Count()] = out;
}

// Unmatches every row of `v`, the view probed, that an identical row
// follows. Copies meet the same group, so only rows that share their group
// with another row of v are compared.
void RemoveRepeatsFromProbe(LargeVector<uint32_t>& groups, const Groups& cs, const RowView& v) {
  LargeVector<uint32_t> count(cs.Count(), 0);
  for (uint32_t g : groups) {
    if (g != RowSet::kNoRow) ++count[g];
  }
  LargeVector<uint32_t> candidates;
  for (size_t i = 0; i < groups.size(); ++i) {
    const uint32_t g = groups[i];
    if (g != RowSet::kNoRow && count[g] >= 2) candidates.push_back(static_cast<uint32_t>(i));
  }
  LargeVector<uint8_t> drop;
  if (!EarlierCopies(v, candidates, drop)) return;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (drop[i]) groups[i] = RowSet::kNoRow;
  }
}

// The pairs of each row i of the probed view, in order, with each row e of
// group groups[i] of `cs`, in e's row order: Pair{i, e}, or Pair{e, i}
// when `group_first`. Counted first, so that the list is made at its size and
// each half of the probed rows fills its own part of it.
LargeVector<Pair> Pairs(const Groups& cs, const LargeVector<uint32_t>& groups, bool group_first) {
  const size_t n = groups.size(), mid = n / 2;
  const bool parallel = n >= kParallelRows;
  auto range = [&](int half, auto visit) {
    for (size_t i = half ? mid : 0, end = half ? n : mid; i < end; ++i) {
      const uint32_t g = groups[i];
      if (g != RowSet::kNoRow) visit(static_cast<uint32_t>(i), cs.start[g], cs.start[g + 1]);
    }
  };
  size_t count[2] = {0, 0};
  RunHalves(parallel, [&](int half) {
    range(half, [&](uint32_t, uint32_t begin, uint32_t end) { count[half] += end - begin; });
  });
  CheckRowCount(count[0] + count[1]);
  LargeVector<Pair> pairs(count[0] + count[1]);
  RunHalves(parallel, [&](int half) {
    Pair* out = pairs.data() + (half ? count[0] : 0);
    range(half, [&](uint32_t i, uint32_t begin, uint32_t end) {
      for (uint32_t e = begin; e < end; ++e) {
        *out++ = group_first ? Pair{cs.order[e], i} : Pair{i, cs.order[e]};
      }
    });
  });
  return pairs;
}

// The pairs of rows of `p`, the view probed, with rows of `cs`, grouped from
// view `grouped`, that share their keys; each view marked RemovesRepeats loses its
// repeated rows on the way.
LargeVector<Pair> MatchRows(Groups cs, const RowView& grouped, const RowView& p,
                            const ColumnIndexes& probe_keys, bool groups_first) {
  if (grouped.RemovesRepeats()) RemoveRepeatsFromGroups(cs, grouped);
  LargeVector<uint32_t> groups = GroupsOfViewRows(cs, p, probe_keys);
  if (p.RemovesRepeats()) RemoveRepeatsFromProbe(groups, cs, p);
  return Pairs(cs, groups, groups_first);
}

// Hash join, the pairs ordered by A's row, then B's. The smaller side is
// grouped, so that its hash sets stay in cache while the larger one is
// scanned; when that is A, a stable counting sort by A's row puts the pairs,
// found in B's order, in A's.
LargeVector<Pair> PairRows(const RowView& a, const ColumnIndexes& a_keys, const RowView& b,
                           const ColumnIndexes& b_keys) {
  if (b.Rows() <= a.Rows()) {
    return MatchRows(GroupRows(CursorsOf(b, b_keys), b.Rows()), b, a, a_keys, false);
  }
  const LargeVector<Pair> pairs =
      MatchRows(GroupRows(CursorsOf(a, a_keys), a.Rows()), a, b, b_keys, true);
  LargeVector<Pair> ordered(pairs.size());
  StableCountingSort(
      pairs.size(), a.Rows(), a.Rows() / 2, [&](size_t i) { return pairs[i].x; },
      [&](size_t i, uint32_t at) { ordered[at] = pairs[i]; });
  return ordered;
}

LargeVector<uint32_t> Gather(const LargeVector<uint32_t>& source, const LargeVector<Pair>& pairs,
                             uint32_t Pair::*field) {
  LargeVector<uint32_t> out(pairs.size());
  RunInHalves(pairs.size(), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) out[r] = source[pairs[r].*field];
  });
  return out;
}

}  // namespace

RowView::RowView(const Tabla& t) : RowView(t, {}) {
  rows_ = t.Rows();
  CheckRowCount(rows_);
  row_numbers_[0].resize(rows_);
  std::iota(row_numbers_[0].begin(), row_numbers_[0].end(), 0u);
}

RowView::RowView(const Tabla& t, LargeVector<uint32_t> rows) : rows_(rows.size()) {
  row_numbers_.push_back(std::move(rows));
  source_rows_.push_back(t.Rows());
  for (const Oszlop& column : t.oszlopok) columns_.push_back(ViewColumn{&column, 0});
}

void RowView::SortColumnsByName() {
  std::stable_sort(columns_.begin(), columns_.end(), [](const ViewColumn& x, const ViewColumn& y) {
    return x.column->Name() < y.column->Name();
  });
}

RowView RowView::Subset(const LargeVector<uint32_t>& rows) const {
  RowView r;
  r.columns_ = columns_;
  r.source_rows_ = source_rows_;
  r.rows_ = rows.size();
  for (const auto& s : row_numbers_) {
    LargeVector<uint32_t>& out = r.row_numbers_.emplace_back(rows.size());
    RunInHalves(rows.size(), [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) out[k] = s[rows[k]];
    });
  }
  return r;
}

RowView JoinViews(const RowView& a, const RowView& b) {
  std::unordered_map<std::string_view, size_t> b_columns;
  for (size_t k = b.columns_.size(); k-- > 0;) b_columns[b.columns_[k].column->Name()] = k;
  std::unordered_set<std::string_view> a_names;
  ColumnIndexes a_keys, b_keys;
  for (size_t j = 0; j < a.columns_.size(); ++j) {
    std::string_view name = a.columns_[j].column->Name();
    a_names.insert(name);
    auto found = b_columns.find(name);
    if (found == b_columns.end()) continue;
    a_keys.push_back(j);
    b_keys.push_back(found->second);
  }

  RowView r;
  const auto shift = static_cast<uint32_t>(a.row_numbers_.size());
  r.columns_ = a.columns_;
  r.source_rows_ = a.source_rows_;
  r.source_rows_.insert(r.source_rows_.end(), b.source_rows_.begin(), b.source_rows_.end());
  for (const RowView::ViewColumn& column : b.columns_) {
    if (!a_names.count(column.column->Name()))
      r.columns_.push_back({column.column, column.source + shift});
  }
  if (!a_keys.empty()) {
    LargeVector<Pair> pairs = PairRows(a, a_keys, b, b_keys);
    r.rows_ = pairs.size();
    for (const auto& s : a.row_numbers_) r.row_numbers_.push_back(Gather(s, pairs, &Pair::x));
    for (const auto& s : b.row_numbers_) r.row_numbers_.push_back(Gather(s, pairs, &Pair::y));
    return r;
  }
  // A cross product pairs every row, so a view to be cleaned is cleaned
  // whole first.
  if (a.removes_repeats_ || b.removes_repeats_) {
    RowView ta = a, tb = b;
    if (ta.removes_repeats_) RemoveRepeatedRows(ta);
    if (tb.removes_repeats_) RemoveRepeatedRows(tb);
    return JoinViews(ta, tb);
  }
  // A's row changes slowest.
  const size_t na = a.rows_, nb = b.rows_;
  if (na != 0 && nb > (kRowLimit - 1) / na) CheckRowCount(kRowLimit);
  r.rows_ = na * nb;
  for (const auto& s : a.row_numbers_) {
    auto& out = r.row_numbers_.emplace_back();
    out.reserve(r.rows_);
    for (size_t x = 0; x < na; ++x) out.insert(out.end(), nb, s[x]);
  }
  for (const auto& s : b.row_numbers_) {
    auto& out = r.row_numbers_.emplace_back();
    out.reserve(r.rows_);
    for (size_t x = 0; x < na; ++x) out.insert(out.end(), s.begin(), s.end());
  }
  return r;
}

LargeVector<uint8_t> LastCopyFlags(const RowView& v) {
  const size_t n = v.Rows();
  ColumnIndexes columns(v.Columns().size());
  std::iota(columns.begin(), columns.end(), size_t{0});
  const Cursors all = CursorsOf(v, columns);
  const LargeVector<uint64_t> h = HashRows(all, n);
  // The two halves of the rows by hash are cleaned apart, each with a set of
  // its own.
  auto half_of = [&](size_t r) { return HashHalf(h[r]); };
  const size_t in_half_one = CountInHalfOne(h);
  LargeVector<uint8_t> stays(n);
  RunHalves(n >= kParallelRows, [&](int half) {
    // Walking from the last row up, the first copy met is the one that stays.
    RowSet seen(half ? in_half_one : n - in_half_one);
    for (size_t r = n; r-- > 0;) {
      if (r >= 2 * kPrefetchDistance && half_of(r - 2 * kPrefetchDistance) == half)
        seen.Prefetch(h[r - 2 * kPrefetchDistance]);
      if (half_of(r) != half) continue;
      auto row = static_cast<uint32_t>(r);
      stays[r] = seen.FindOrInsert(h[r], row,
                                   [&](uint32_t m) { return RowsEqual(all, m, all, r); }) == row;
    }
  });
  return stays;
}

LargeVector<uint32_t> LastCopies(const RowView& v) {
  const LargeVector<uint8_t> stays = LastCopyFlags(v);
  LargeVector<uint32_t> kept;
  for (size_t r = 0; r < stays.size(); ++r) {
    if (stays[r]) kept.push_back(static_cast<uint32_t>(r));
  }
  return kept;
}

void RemoveRepeatedRows(RowView& v) {
  LargeVector<uint32_t> kept = LastCopies(v);
  if (kept.size() != v.Rows()) v = v.Subset(kept);
  v.removes_repeats_ = false;
}

Tabla Materialize(const RowView& v, std::string name) {
  Tabla t(std::move(name));
  const size_t n = v.Rows();
  for (size_t j = 0; j < v.Columns().size(); ++j) {
    const Oszlop& source = *v.Columns()[j].column;
    Oszlop& fresh = t.oszlopok.emplace_back(source.Name(), source.TypeWord());
    // The source's mean value length is a close guess; growth covers the rest.
    fresh.reserve(n, source.Rows() ? source.ValueBytes() / source.Rows() * n : 0);
    const RowView::ColumnCursor m = v.Cursor(j);
    for (size_t r = 0; r < n; ++r) fresh.push_back(m[r]);
  }
  return t;
}

namespace {

// Writes rows of a view in the notation, each value quoted unless its
// column's type word is "int".
class RowWriter {
 public:
  explicit RowWriter(const RowView& v) : rows_(v.Rows()), columns_(v.Columns().size()) {
    for (size_t j = 0; j < columns_; ++j) {
      cursors_.push_back(v.Cursor(j));
      quoted_.push_back(v.Columns()[j].column->TypeWord() != "int");
      marks_ += quoted_.back() ? 3 : 1;  // the quotes, the comma or line feed
    }
  }

  // Rows [begin, end). They go in blocks: the values of a block are gathered
  // a column at a time, a tight loop whose scattered loads overlap, and then
  // each row is measured and written into the buffer in one go, with no
  // capacity test per value.
  void Write(OutputSink& out, size_t begin, size_t end) const {
    std::vector<std::string_view> block(kBlock * columns_);
    for (; begin < end; begin += kBlock) {
      const size_t count = std::min(kBlock, end - begin);
      for (size_t j = 0; j < columns_; ++j) {
        std::string_view* dest = &block[j * kBlock];
        for (size_t i = 0; i < count; ++i) {
          PrefetchAhead(cursors_[j], begin + i, rows_);
          dest[i] = cursors_[j][begin + i];
        }
      }
      for (size_t i = 0; i < count; ++i) WriteRow(out, &block[i]);
    }
  }

 private:
  static constexpr size_t kBlock = 256;

  // The row whose values stand at values[0], values[kBlock], ...
  void WriteRow(OutputSink& out, const std::string_view* values) const {
    size_t size = marks_;
    for (size_t j = 0; j < columns_; ++j) size += values[j * kBlock].size();
    char* p = out.Reserve(size);
    for (size_t j = 0; j < columns_; ++j) {
      if (quoted_[j]) *p++ = '\'';
      p = CopyBytes(p, values[j * kBlock]);
      if (quoted_[j]) *p++ = '\'';
      *p++ = ',';
    }
    p[-1] = '\n';
    out.Commit(p);
  }

  size_t rows_, columns_;
  std::vector<RowView::ColumnCursor> cursors_;
  std::vector<uint8_t> quoted_;
  size_t marks_ = 0;
};

// Rows per chunk of the parallel writer: about kChunkBytes of output, going
// by the mean length of each column's values.
size_t RowsPerChunk(const RowView& v) {
  constexpr size_t kChunkBytes = size_t{1} << 18;
  size_t row_bytes = 1;
  for (const RowView::ViewColumn& column : v.Columns()) {
    const size_t rows = column.column->Rows();
    row_bytes += 3 + (rows ? column.column->ValueBytes() / rows : 0);
  }
  return std::max<size_t>(1, kChunkBytes / row_bytes);
}

}  // namespace

void WriteView(OutputSink& out, const RowView& v, std::string_view name) {
  const size_t columns = v.Columns().size();
  out.Write(name);
  out.Write('(');
  for (size_t j = 0; j < columns; ++j) {
    const Oszlop& column = *v.Columns()[j].column;
    if (j > 0) out.Write(", ");
    out.Write(column.Name());
    out.Write(' ');
    out.Write(column.TypeWord());
  }
  out.Write(")\n");
  if (columns == 0) return;
  const RowWriter writer(v);
  const size_t n = v.Rows(), chunk_rows = RowsPerChunk(v);
  WriteChunksInOrder(out, (n + chunk_rows - 1) / chunk_rows, n >= kParallelRows,
                     [&](size_t c, OutputSink& local) {
                       writer.Write(local, c * chunk_rows, std::min(n, (c + 1) * chunk_rows));
                     });
}
