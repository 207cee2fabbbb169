// The build and probe sides of the hash join: the rows of one view grouped
// by key, and the group that each row of another view meets. Internal to
// the view engine.
//
// Building hashes every key once, splits the rows by hash into parts, and
// lets one worker own each part: its own open-addressing set, its own
// group numbers, and a stable counting sort of its rows by group, so linear
// in the rows and parallel without locks. A group keeps its first row, not
// its key's values. Probing hashes each probed key and finds its group, in
// one pass where the groups stay in cache and otherwise in two prefetched
// ones: linear in the probed rows, each lookup expected constant time.
#ifndef TABLAJOIN_KEY_GROUPS_H_
#define TABLAJOIN_KEY_GROUPS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Hash.h"
#include "LargeMemory.h"
#include "RowView.h"
#include "ViewPasses.h"

namespace tablajoin {

// The rows of a view grouped by key: group g holds the rows
// order[start[g]] .. order[start[g + 1] - 1], in row order.
//
// The groups of part p are numbered from parts.start[p], the number of rows
// in the parts before it, on; as group numbers carry no order, the numbers
// a part leaves unused are just empty groups. So every row's group is below
// the row count, and the groups of one part sort among themselves.
struct Groups {
  // A cache line of its own: each part's set is filled by a worker of its
  // own, and sets that shared a line would take it from each other at
  // every row.
  struct alignas(64) PartSet {
    explicit PartSet(size_t rows) : set(rows) {}
    RowSet set;
  };

  Groups(HashParts split, const Cursors& grouped_keys)
      : parts(std::move(split)),
        keys(grouped_keys),
        row_lists(4 * parts.rows.size() + 1),
        slots_start(parts.count + 1, 0) {
    const size_t n = parts.rows.size();
    first = {row_lists.data(), n};
    start = {first.data() + n, n + 1};
    order = {start.data() + n + 1, n};
    group = {order.data() + n, n};
    // Empty here: each part's worker makes and clears its own set, in
    // set_slots, so that the clearing runs on every worker, not on this one.
    sets.reserve(parts.count);
    for (size_t p = 0; p < parts.count; ++p) {
      sets.emplace_back(0);
      slots_start[p + 1] = slots_start[p] + RowSet::SlotsFor(parts.start[p + 1] - parts.start[p]);
    }
    set_slots.resize(slots_start[parts.count]);
  }
  // The lists lie in blocks of the groups' own: a move keeps them, a copy
  // would not.
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;
  Groups(Groups&&) = default;
  Groups& operator=(Groups&&) = default;
  // Where part p's set keeps its slots.
  RowSet::Slot* SlotsOf(size_t p) { return set_slots.data() + slots_start[p]; }
  const RowSet& SetFor(uint64_t hash) const { return sets[parts.PartOf(hash)].set; }
  size_t Count() const { return order.size(); }

  HashParts parts;
  std::vector<PartSet> sets;
  Cursors keys;  // of the grouped view
  // The four lists below, spans of it one after another: each a block
  // of its own came from the heap where it held fewer than 262,144 rows,
  // and took a page fault for every 4 KiB (star's grouping of its 100,000
  // customers, on one core, 400 faults of its 685).
  LargeVector<uint32_t> row_lists;
  // Each group's first row, whose key is the group's: a row number, where
  // the key's values themselves would take two words a column.
  std::span<uint32_t> first;
  std::span<uint32_t> start, order;
  std::span<uint32_t> group;  // each row's group
  // The slots of every part's set, in one block: sets of their own came
  // from the heap where a part held fewer than 65,536 rows, and took a
  // page fault for every 4 KiB (two keys on eight workers, 32 parts of
  // 31,250 rows: 3,900 faults a run).
  LargeVector<RowSet::Slot> set_slots;
  std::vector<size_t> slots_start;  // by part, where its set's slots begin
};

// Whether the key that `k` reads in row `row` is that of group g.
inline bool KeyEquals(const Cursors& k, size_t row, const Groups& groups, uint32_t g) {
  const uint32_t first = groups.first[g];
  for (size_t i = 0; i < k.size(); ++i) {
    if (!SameBytes(k[i][row], groups.keys[i][first])) return false;
  }
  return true;
}

// Groups the `n` rows whose keys `k` reads.
Groups GroupRows(const Cursors& k, size_t n);

// The group of `groups` that each row of view `v` meets, its key being the
// columns `k` of v; RowSet::kNoRow where it meets none.
LargeVector<uint32_t> FindGroups(const Groups& groups, const RowView& v, const ColumnIndexes& k);

}  // namespace tablajoin

#endif  // TABLAJOIN_KEY_GROUPS_H_
