// The build and probe sides of the hash join: the rows of one view grouped
// by key, and the group that each row of another view meets. Internal to
// the view engine.
//
// Building hashes every key once and inserts it into one of two open-
// addressing sets (one per thread, chosen by a hash bit), then orders the
// rows by group with a stable counting sort: linear in the rows. Probing
// hashes each probed key and finds its group in two prefetched passes:
// linear in the probed rows, each lookup expected constant time.
#ifndef TABLAJOIN_KEY_GROUPS_H_
#define TABLAJOIN_KEY_GROUPS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Hash.h"
#include "LargeMemory.h"
#include "RowView.h"
#include "ViewPasses.h"

namespace tablajoin {

// The rows of a view grouped by key: group g holds the rows
// order[start[g]] .. order[start[g + 1] - 1], in row order.
//
// One hash bit splits the keys in two halves, each with a set of its own
// that maps a key's hash to its group, so that a thread can build each. The
// groups of half 1 are numbered from halves[1].first, the number of rows in
// half 0, on; as group numbers carry no order, the numbers that half 0
// leaves unused are just empty groups.
struct Groups {
  // A cache line of its own: each half is built by a thread of its own, and
  // halves that shared a line would take it from each other at every row.
  struct alignas(64) Half {
    explicit Half(size_t rows) : set(rows) {}
    RowSet set;
    LargeVector<std::string_view> keys;  // key_columns per group
    uint32_t first = 0;                  // its first group's number
  };

  Groups(size_t rows0, size_t rows1, size_t key_column_count)
      : halves{Half(rows0), Half(rows1)}, key_columns(key_column_count) {
    halves[1].first = static_cast<uint32_t>(rows0);
  }
  const RowSet& SetFor(uint64_t hash) const { return halves[HashHalf(hash)].set; }
  // The key of group g, kept here so that a probe compares with it directly
  // instead of reaching through row numbers into the group's first row.
  const std::string_view* KeyOf(uint32_t g) const {
    const Half& h = halves[g >= halves[1].first];
    return &h.keys[(g - h.first) * key_columns];
  }
  size_t Count() const { return halves[1].first + halves[1].keys.size() / key_columns; }

  Half halves[2];
  size_t key_columns;
  LargeVector<uint32_t> start, order;
  LargeVector<uint32_t> group;  // each row's group
};

// Whether the key that `k` reads in row `row` is `key`.
inline bool KeyEquals(const Cursors& k, size_t row, const std::string_view* key) {
  for (size_t i = 0; i < k.size(); ++i) {
    if (!SameBytes(k[i][row], key[i])) return false;
  }
  return true;
}

// Groups the `n` rows whose keys `k` reads, each half of the keys on a
// thread of its own.
Groups GroupRows(const Cursors& k, size_t n);

// The group of `groups` that each row of view `v` meets, its key being the
// columns `k` of v; RowSet::kNoRow where it meets none.
LargeVector<uint32_t> FindGroups(const Groups& groups, const RowView& v, const ColumnIndexes& k);

}  // namespace tablajoin

#endif  // TABLAJOIN_KEY_GROUPS_H_
