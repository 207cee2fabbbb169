#include "RepeatedRows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "KeyGroups.h"

namespace tablajoin {

namespace {

// The column of `v` with the most bytes a value, the likeliest to hold no
// value twice (a name, a text, where keys and numbers repeat).
size_t WidestColumn(const RowView& v) {
  size_t widest = 0, widest_bytes = 0;
  for (size_t j = 0; j < v.Columns().size(); ++j) {
    const Oszlop& column = *v.Columns()[j].column;
    const size_t bytes = column.ValueBytes() / std::max<size_t>(1, column.Rows());
    if (j == 0 || bytes > widest_bytes) {
      widest = j;
      widest_bytes = bytes;
    }
  }
  return widest;
}

constexpr size_t kFirstRows = 4096;

// Whether two of the first rows of `value` (up to kFirstRows of `n`) hold
// the same value: a column that repeats mostly repeats early, and then the
// search costs little.
bool RepeatsEarly(const RowView::ColumnCursor& value, size_t n) {
  std::unordered_set<std::string_view> first;
  for (size_t r = 0; r < std::min(n, kFirstRows); ++r) {
    if (!first.insert(value[r]).second) return true;
  }
  return false;
}

// Whether two rows hold the same value, `h` holding each one's hash and
// `parts` the rows split by it: each part on a worker that stops once any
// has found a value twice.
bool RepeatsInParts(const RowView::ColumnCursor& value, const LargeVector<uint64_t>& h,
                    const HashParts& parts) {
  std::atomic<bool> repeats{false};
  RunTasks(parts.count, [&](size_t p) {
    const size_t begin = parts.start[p], end = parts.start[p + 1];
    RowSet seen(end - begin);
    for (size_t i = begin; i < end && !repeats.load(std::memory_order_relaxed); ++i) {
      if (i + kPrefetchDistance < end) seen.Prefetch(h[parts.rows[i + kPrefetchDistance]]);
      const uint32_t row = parts.rows[i];
      const auto same = [&](uint32_t m) { return value.ValuesEqual(m, row); };
      if (seen.FindOrInsert(h[row], row, same) != row) repeats = true;
    }
  });
  return repeats;
}

}  // namespace

LargeVector<uint8_t> LastCopyFlags(const RowView& v) {
  const size_t n = v.Rows();
  // The widest column first: where it holds no value twice, no row repeats,
  // and one column's pass saves one over every value of every row. Where it
  // does, its hashes go on into the rows'; and where its first rows were all
  // distinct, so that its hash spreads the rows, the parts split by it
  // serve for the rows too, since copies share its value.
  ColumnIndexes columns;
  if (!v.Columns().empty()) columns.push_back(WidestColumn(v));
  for (size_t j = 0; j < v.Columns().size(); ++j) {
    if (j != columns[0]) columns.push_back(j);
  }
  const Cursors all = CursorsOf(v, columns);
  const Cursors widest = all.empty() ? Cursors{} : Cursors{all[0]};
  LargeVector<uint64_t> h(n);
  ParallelFor(n, [&](size_t begin, size_t end) {
    std::fill(h.data() + begin, h.data() + end, 0);
    HashRowsWithinInto(widest, begin, end, h.data());
  });
  LargeVector<uint8_t> stays(n);
  std::optional<HashParts> parts;
  if (all.size() > 1) {
    if (!RepeatsEarly(all[0], n)) {
      if (n <= kFirstRows || !RepeatsInParts(all[0], h, parts.emplace(SplitByHash(h)))) {
        std::fill(stays.begin(), stays.end(), 1);
        return stays;
      }
    }
    const Cursors rest(all.begin() + 1, all.end());
    ParallelFor(
        n, [&](size_t begin, size_t end) { HashRowsWithinInto(rest, begin, end, h.data()); },
        rest.size());
  }
  // Copies share their hash, so each part of the rows by hash is cleaned
  // apart, by a worker with a set of its own.
  if (!parts) parts.emplace(SplitByHash(h));
  RunTasks(parts->count, [&](size_t p) {
    const size_t begin = parts->start[p], end = parts->start[p + 1];
    RowSet seen(end - begin);
    // Walking from the last row up, the first copy met is the one that stays.
    for (size_t i = end; i-- > begin;) {
      if (i >= begin + kPrefetchDistance) seen.Prefetch(h[parts->rows[i - kPrefetchDistance]]);
      const uint32_t row = parts->rows[i];
      stays[row] = seen.FindOrInsert(h[row], row, [&](uint32_t m) {
        return RowsEqualWithin(all, m, row);
      }) == row;
    }
  });
  return stays;
}

LargeVector<uint32_t> LastCopies(const RowView& v) {
  const LargeVector<uint8_t> stays = LastCopyFlags(v);
  return ItemsWhere(stays.size(), [&](size_t r) { return stays[r] != 0; });
}

void RemoveRepeatedRows(RowView& v) {
  LargeVector<uint32_t> kept = LastCopies(v);
  if (kept.size() != v.Rows()) v = v.Subset(kept);
}

void RemoveRepeatedRows(Tabla& t) {
  LargeVector<uint32_t> kept = LastCopies(RowView(t));
  if (kept.size() == t.Rows()) return;
  t = Materialize(RowView(t, std::move(kept)), t.nev);
}

namespace {

// Which of the rows `candidates` of `v` (ascending) an identical one of them
// follows: drop becomes a flag per row of v, set for those, and true comes
// back; where there are none, drop is left alone and false comes back.
bool EarlierCopies(const RowView& v, const LargeVector<uint32_t>& candidates,
                   LargeVector<uint8_t>& drop) {
  if (candidates.empty()) return false;
  const LargeVector<uint8_t> last = LastCopyFlags(v.Subset(candidates));
  if (!std::memchr(last.data(), 0, last.size())) return false;
  drop.resize(v.Rows());
  ParallelFor(drop.size(), [&](size_t begin, size_t end) {
    std::fill(drop.data() + begin, drop.data() + end, 0);
  });
  // Candidates are distinct rows: each flag has one writer.
  ParallelFor(candidates.size(), [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      if (!last[k]) drop[candidates[k]] = 1;
    }
  });
  return true;
}

// For each of `groups` groups, whether two or more of the rows `found`
// meet it. In parallel, without a count per group: a row marks its group
// met once, or, where it was already, met twice; a group met twice is then
// only read, so that rows of a few large groups do not fight over them.
LargeVector<uint8_t> MetTwice(const LargeVector<uint32_t>& found, size_t groups) {
  LargeVector<uint8_t> once(groups), twice(groups);
  ParallelFor(groups, [&](size_t begin, size_t end) {
    std::fill(once.data() + begin, once.data() + end, 0);
    std::fill(twice.data() + begin, twice.data() + end, 0);
  });
  ParallelFor(found.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint32_t g = found[i];
      if (g == RowSet::kNoRow) continue;
      std::atomic_ref<uint8_t> met_twice(twice[g]);
      if (met_twice.load(std::memory_order_relaxed)) continue;
      if (std::atomic_ref<uint8_t>(once[g]).exchange(1, std::memory_order_relaxed)) {
        met_twice.store(1, std::memory_order_relaxed);
      }
    }
  });
  return twice;
}

}  // namespace

// Copies share their key, so only groups of two or more rows can hold any,
// and only their rows are compared.
void RemoveRepeatsFromGroups(Groups& groups, const RowView& grouped) {
  const LargeVector<uint32_t> candidates = ItemsWhere(groups.group.size(), [&](size_t r) {
    const uint32_t g = groups.group[r];
    return groups.start[g + 1] - groups.start[g] >= 2;
  });
  LargeVector<uint8_t> drop;
  if (!EarlierCopies(grouped, candidates, drop)) return;
  uint32_t out = 0;
  for (size_t g = 0; g < groups.Count(); ++g) {
    const uint32_t begin = groups.start[g], end = groups.start[g + 1];
    groups.start[g] = out;
    for (uint32_t e = begin; e < end; ++e) {
      if (!drop[groups.order[e]]) groups.order[out++] = groups.order[e];
    }
  }
  groups.start[groups.Count()] = out;
}

// Copies meet the same group, so only rows that share their group with
// another row of the probed view are compared.
void RemoveRepeatsFromProbe(LargeVector<uint32_t>& found, const Groups& groups,
                            const RowView& probed) {
  const LargeVector<uint8_t> shared = MetTwice(found, groups.Count());
  const LargeVector<uint32_t> candidates = ItemsWhere(found.size(), [&](size_t i) {
    const uint32_t g = found[i];
    return g != RowSet::kNoRow && shared[g];
  });
  LargeVector<uint8_t> drop;
  if (!EarlierCopies(probed, candidates, drop)) return;
  ParallelFor(found.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (drop[i]) found[i] = RowSet::kNoRow;
    }
  });
}

}  // namespace tablajoin
