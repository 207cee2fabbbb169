#include "RepeatedRows.h"

#include <numeric>
#include <utility>

#include "KeyGroups.h"

namespace tablajoin {

LargeVector<uint8_t> LastCopyFlags(const RowView& v) {
  const size_t n = v.Rows();
  ColumnIndexes columns(v.Columns().size());
  std::iota(columns.begin(), columns.end(), size_t{0});
  const Cursors all = CursorsOf(v, columns);
  const LargeVector<uint64_t> h = HashRows(all, n);
  // Copies share their hash, so each part of the rows by hash is cleaned
  // apart, by a worker with a set of its own.
  const HashParts parts = SplitByHash(h);
  LargeVector<uint8_t> stays(n);
  RunTasks(parts.count, [&](size_t p) {
    const size_t begin = parts.start[p], end = parts.start[p + 1];
    RowSet seen(end - begin);
    // Walking from the last row up, the first copy met is the one that stays.
    for (size_t i = end; i-- > begin;) {
      if (i >= begin + kPrefetchDistance) seen.Prefetch(h[parts.rows[i - kPrefetchDistance]]);
      const uint32_t row = parts.rows[i];
      stays[row] = seen.FindOrInsert(
                       h[row], row, [&](uint32_t m) { return RowsEqual(all, m, all, row); }) == row;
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
  bool any = false;
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (last[k]) continue;
    if (!any) drop.assign(v.Rows(), 0);
    any = true;
    drop[candidates[k]] = 1;
  }
  return any;
}

}  // namespace

// Copies share their key, so only groups of two or more rows can hold any,
// and only their rows are compared.
void RemoveRepeatsFromGroups(Groups& groups, const RowView& grouped) {
  LargeVector<uint32_t> candidates;
  for (size_t r = 0; r < groups.group.size(); ++r) {
    const uint32_t g = groups.group[r];
    if (groups.start[g + 1] - groups.start[g] >= 2) candidates.push_back(static_cast<uint32_t>(r));
  }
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
  LargeVector<uint32_t> count(groups.Count(), 0);
  for (uint32_t g : found) {
    if (g != RowSet::kNoRow) ++count[g];
  }
  LargeVector<uint32_t> candidates;
  for (size_t i = 0; i < found.size(); ++i) {
    const uint32_t g = found[i];
    if (g != RowSet::kNoRow && count[g] >= 2) candidates.push_back(static_cast<uint32_t>(i));
  }
  LargeVector<uint8_t> drop;
  if (!EarlierCopies(probed, candidates, drop)) return;
  for (size_t i = 0; i < found.size(); ++i) {
    if (drop[i]) found[i] = RowSet::kNoRow;
  }
}

}  // namespace tablajoin
