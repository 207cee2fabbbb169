#include "HashJoin.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "KeyGroups.h"
#include "RepeatedRows.h"
#include "ViewPasses.h"

namespace tablajoin {
namespace {

// The pairs of each item i of [0, n), in order, with each of the count(i)
// rows from partners(i) on: Pair{i, partner}.
template <class CountFn, class PartnersFn>
PairList PairsInItemOrder(size_t n, CountFn count, PartnersFn partners) {
  PairList pairs;
  FillInItemOrder(
      n, count, [&](size_t total) { pairs.Resize(total); },
      [&](size_t i, size_t at, size_t from, size_t to) {
        pairs.Put(at, static_cast<uint32_t>(i), partners(i) + from, to - from);
      });
  return pairs;
}

// The pairs of each row i of the probed view, in order, with each row e of
// group found[i] of `groups`, in e's row order: Pair{i, e}.
PairList PairsByProbedRow(const Groups& groups, const LargeVector<uint32_t>& found) {
  const auto members = [&](size_t i) -> size_t {
    const uint32_t g = found[i];
    return g == RowSet::kNoRow ? 0 : groups.start[g + 1] - groups.start[g];
  };
  return PairsInItemOrder(found.size(), members,
                          [&](size_t i) { return groups.order.data() + groups.start[found[i]]; });
}

// Whether no group holds more than one row, as where the grouped side is
// keyed on what it shares (a table of categories, of customers).
bool AtMostOneRowEach(const Groups& groups) {
  std::atomic<bool> one_each{true};
  ParallelFor(groups.Count(), [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end && one_each.load(std::memory_order_relaxed); ++g) {
      if (groups.start[g + 1] - groups.start[g] > 1) one_each = false;
    }
  });
  return one_each;
}

// PairsByGroupedRow where no group holds more than one row. The probed rows
// sorted by the grouped row they meet are then the pairs' second list
// itself, and the first is written over `found`, which the sort no longer
// needs: no list of pairs is made afresh, where the general way makes two
// and copies one into them. Lookup at 10,000,000 rows peaked at 434 MiB
// instead of 513, and star's joining took 0.102 s on two cores instead of
// 0.112.
PairList PairsByLoneGroupedRow(const Groups& groups, LargeVector<uint32_t> found,
                               size_t grouped_rows) {
  // Each probed row's group turned into its one row, once, so that the
  // sort's passes read one list; a row past the last for those that meet
  // none. A group found holds a row: removing repeated rows keeps one of each.
  const auto none = static_cast<uint32_t>(grouped_rows);
  ParallelFor(found.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const uint32_t g = found[i];
      found[i] = g == RowSet::kNoRow ? none : groups.order[groups.start[g]];
    }
  });
  PairList pairs;
  pairs.y = ZeroedInParallel<uint32_t>(found.size());
  const LargeVector<uint32_t> first = StableCountingSort(
      found.size(), size_t{none} + 1, [&](size_t i) { return found[i]; },
      [&](size_t i, uint32_t at) { pairs.y[at] = static_cast<uint32_t>(i); });
  const size_t total = first[none];
  pairs.y.resize(total);
  found.resize(total);
  pairs.x = std::move(found);
  FillInItemOrder(
      grouped_rows, [&](size_t e) { return first[e + 1] - first[e]; }, [](size_t) {},
      [&](size_t e, size_t at, size_t from, size_t to) {
        std::fill_n(pairs.x.data() + at, to - from, static_cast<uint32_t>(e));
      });
  return pairs;
}

// The pairs of each row e of the grouped side (of `grouped_rows`), in
// order, with each probed row i that meets e's group, in i's order:
// Pair{e, i}. The probed rows are sorted by the group they meet first, so
// that each grouped row copies its group's list; sorting the pairs
// themselves instead would scatter every pair, and a join whose keys repeat
// on both sides makes many times more pairs than it has probed rows.
PairList PairsByGroupedRow(const Groups& groups, LargeVector<uint32_t> found, size_t grouped_rows) {
  if (AtMostOneRowEach(groups))
    return PairsByLoneGroupedRow(groups, std::move(found), grouped_rows);
  // A group number past the last for the rows that meet none.
  const size_t none = groups.Count();
  LargeVector<uint32_t> meeting = ZeroedInParallel<uint32_t>(found.size());
  const LargeVector<uint32_t> first = StableCountingSort(
      found.size(), none + 1,
      [&](size_t i) { return found[i] == RowSet::kNoRow ? none : found[i]; },
      [&](size_t i, uint32_t at) { meeting[at] = static_cast<uint32_t>(i); });
  // The grouped rows still in a group: removing repeated rows takes some out.
  LargeVector<uint8_t> grouped = ZeroedInParallel<uint8_t>(grouped_rows);
  ParallelFor(groups.start[none], [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) grouped[groups.order[k]] = 1;
  });
  const auto met = [&](size_t e) -> size_t {
    return grouped[e] ? first[groups.group[e] + 1] - first[groups.group[e]] : 0;
  };
  return PairsInItemOrder(grouped_rows, met,
                          [&](size_t e) { return meeting.data() + first[groups.group[e]]; });
}

// One side of a join as the matching sees it.
struct JoinSide {
  const RowView& view;
  const ColumnIndexes& keys;
  bool remove_repeats;
};

// The pairs of rows of `probed` with rows of `grouped` that share their
// keys, ordered by the probed side's row, or, where `group_first`, the
// grouped side's row first and ordered by it; a side marked remove_repeats
// loses its repeated rows on the way.
PairList MatchRows(const JoinSide& grouped, const JoinSide& probed, bool group_first) {
  Groups groups = GroupRows(CursorsOf(grouped.view, grouped.keys), grouped.view.Rows());
  if (grouped.remove_repeats) RemoveRepeatsFromGroups(groups, grouped.view);
  LargeVector<uint32_t> found = FindGroups(groups, probed.view, probed.keys);
  if (probed.remove_repeats) RemoveRepeatsFromProbe(found, groups, probed.view);
  if (group_first) return PairsByGroupedRow(groups, std::move(found), grouped.view.Rows());
  return PairsByProbedRow(groups, found);
}

// Hash join, the pairs ordered by A's row, then B's. The smaller side is
// grouped, so that its hash sets stay in cache while the larger one is
// scanned; when that is A, the pairs are made in A's order from B's rows
// sorted by the group they meet.
PairList PairRows(const RowView& a, const ColumnIndexes& a_keys, const RowView& b,
                  const ColumnIndexes& b_keys, RepeatedRowRemoval removal) {
  const JoinSide side_a{a, a_keys, removal.in_a}, side_b{b, b_keys, removal.in_b};
  if (b.Rows() <= a.Rows()) return MatchRows(side_b, side_a, false);
  return MatchRows(side_a, side_b, true);
}

// The columns of `a` and of `b` that share a name, in a's order: a column
// of a whose name b holds twice is matched with the first.
void SharedColumns(const RowView& a, const RowView& b, ColumnIndexes& a_keys,
                   ColumnIndexes& b_keys) {
  std::unordered_map<std::string_view, size_t> b_columns;
  for (size_t k = b.Columns().size(); k-- > 0;) b_columns[b.Columns()[k].column->Name()] = k;
  for (size_t j = 0; j < a.Columns().size(); ++j) {
    auto found = b_columns.find(a.Columns()[j].column->Name());
    if (found == b_columns.end()) continue;
    a_keys.push_back(j);
    b_keys.push_back(found->second);
  }
}

}  // namespace

RowView JoinViews(const RowView& a, const RowView& b, RepeatedRowRemoval removal) {
  ColumnIndexes a_keys, b_keys;
  SharedColumns(a, b, a_keys, b_keys);
  if (!a_keys.empty()) return RowView::Paired(a, b, PairRows(a, a_keys, b, b_keys, removal));
  if (!removal.in_a && !removal.in_b) return RowView::Crossed(a, b);
  // A cross product pairs every row, so a side that may repeat is cleaned
  // whole first.
  RowView clean_a = a, clean_b = b;
  if (removal.in_a) RemoveRepeatedRows(clean_a);
  if (removal.in_b) RemoveRepeatedRows(clean_b);
  return RowView::Crossed(clean_a, clean_b);
}

Tabla JoinKeepingRepeatedRows(const Tabla& a, const Tabla& b) {
  return Materialize(JoinViews(RowView(a), RowView(b)), "result");
}

// B is taken by value, as the interface promises, so that a caller may move
// its table in; nothing here needs a copy of its own.
// cppcheck-suppress passedByValue
Tabla Tabla::Join(Tabla b) const {  // NOLINT(performance-unnecessary-value-param)
  Tabla result = JoinKeepingRepeatedRows(*this, b);
  RemoveRepeatedRows(result);
  SortColumnsByName(result);
  return result;
}

}  // namespace tablajoin
