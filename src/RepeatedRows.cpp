#include "RepeatedRows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <numeric>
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

// Whether two rows of a sample of `value` hold the same value: the first
// rows (up to kFirstRows of `n`), where a column that repeats mostly
// repeats early, and as many more spread evenly over the rest, which meet
// two copies of a value where most values repeat anywhere (the chance
// grows with the square of the sample). Either way the search for a
// repeat, which may walk much of the column before it meets one, is saved.
bool RepeatsInSample(const RowView::ColumnCursor& value, size_t n) {
  std::unordered_set<std::string_view> sampled;
  for (size_t r = 0; r < std::min(n, kFirstRows); ++r) {
    if (!sampled.insert(value[r]).second) return true;
  }
  if (n <= 2 * kFirstRows) return false;
  const size_t rest = n - kFirstRows;
  for (size_t i = 0; i < kFirstRows; ++i) {
    if (!sampled.insert(value[kFirstRows + rest * i / kFirstRows]).second) return true;
  }
  return false;
}

// range(begin, end) over [0, n) in contiguous ranges, the last range
// handed out first: each task walks its range from the last row up, so the
// highest copy of a row is mostly the first one met and the later, lower
// ones leave the set as they found it.
void ForRangesFromTheLast(size_t n, const std::function<void(size_t, size_t)>& range) {
  const size_t ranges = std::min(n, PartCount(n));
  RunTasks(ranges, [&](size_t t) {
    const size_t p = ranges - 1 - t;
    range(n * p / ranges, n * (p + 1) / ranges);
  });
}

// Whether two rows hold the same value, `h` holding each one's hash, found
// with `seen`, empty and sized for them: the workers stop once any has
// found one.
bool RepeatsAnywhere(const RowView::ColumnCursor& value, const LargeVector<uint64_t>& h,
                     SharedRowSet& seen) {
  std::atomic<bool> repeats{false};
  ForRangesFromTheLast(h.size(), [&](size_t begin, size_t end) {
    for (size_t r = end; r-- > begin && !repeats.load(std::memory_order_relaxed);) {
      if (r >= begin + kPrefetchDistance) seen.Prefetch(h[r - kPrefetchDistance]);
      const auto row = static_cast<uint32_t>(r);
      const auto same = [&](uint32_t m) { return value.ValuesEqual(m, row); };
      if (seen.InsertKeepingHighest(h[r], row, same)) repeats = true;
    }
  });
  return repeats;
}

// Where row r met an equal member of the set, h[r] becomes that member's
// row; kMetNone where it met none.
constexpr uint64_t kMetNone = UINT64_MAX;

// Inserts every row, hash h[r], into `seen`. Trusting hashes, a member
// whose hash bits agree is taken for an equal row, and h[r], not read again
// once row r is in, becomes the row it met: comparing the rows as they go
// in would make each insertion wait for a row far away, one at a time.
// Otherwise each such member is compared in every column of `all`.
void InsertRows(const Cursors& all, LargeVector<uint64_t>& h, SharedRowSet& seen,
                bool trust_hashes) {
  ForRangesFromTheLast(h.size(), [&](size_t begin, size_t end) {
    for (size_t r = end; r-- > begin;) {
      if (r >= begin + kPrefetchDistance) seen.Prefetch(h[r - kPrefetchDistance]);
      const auto row = static_cast<uint32_t>(r);
      uint64_t met = kMetNone;
      seen.InsertKeepingHighest(h[r], row, [&](uint32_t m) {
        met = m;
        return trust_hashes || RowsEqualWithin(all, m, row);
      });
      if (trust_hashes) h[r] = met;
    }
  });
}

// Whether every row equals, in the columns `all`, the row it met (`met`,
// from InsertRows trusting hashes). In row order, the rows met loaded
// ahead: a row number first, then a value's slot or boundary, then its
// bytes.
bool MetRowsEqual(const Cursors& all, const LargeVector<uint64_t>& met) {
  constexpr size_t kAhead = 2 * kPrefetchDistance;
  std::atomic<bool> equal{true};
  ParallelFor(met.size(), [&](size_t begin, size_t end) {
    const auto load = [&](size_t r, auto&& start) {
      if (r < end && met[r] != kMetNone) {
        for (const RowView::ColumnCursor& cursor : all) start(cursor, met[r]);
      }
    };
    for (size_t r = begin; r < end; ++r) {
      load(r + kAhead, [](auto& cursor, size_t m) { cursor.PrefetchRowNumber(m); });
      load(r + kAhead / 2, [](auto& cursor, size_t m) { cursor.Prefetch(m, false); });
      load(r + kAhead / 4, [](auto& cursor, size_t m) { cursor.Prefetch(m, true); });
      if (met[r] != kMetNone && !RowsEqualWithin(all, met[r], r)) equal = false;
    }
  });
  return equal;
}

}  // namespace

LargeVector<uint8_t> LastCopyFlags(const RowView& v) {
  const size_t n = v.Rows();
  // The widest column first: where it holds no value twice, no row repeats,
  // and one column's pass saves one over every value of every row. Where it
  // does, its hashes go on into the rows'.
  ColumnIndexes columns;
  if (!v.Columns().empty()) columns.push_back(WidestColumn(v));
  for (size_t j = 0; j < v.Columns().size(); ++j) {
    if (j != columns[0]) columns.push_back(j);
  }
  const Cursors all = CursorsOf(v, columns);
  const Cursors widest = all.empty() ? Cursors{} : Cursors{all[0]};
  LargeVector<uint64_t> h(n);
  // h[r] becomes row r's hash over the columns `k`, from zero.
  const auto hash_rows = [&](const Cursors& k) {
    ParallelFor(n, [&](size_t begin, size_t end) {
      std::fill(h.data() + begin, h.data() + end, 0);
      HashRowsWithinInto(k, begin, end, h.data());
    });
  };
  hash_rows(widest);
  LargeVector<uint8_t> stays(n);
  // One set for all the workers, each walking its own range of rows: split
  // by hash instead, every part would read a row in every few of every
  // column's cache lines, and so the columns once for each part.
  SharedRowSet seen(n);
  if (all.size() > 1) {
    if (!RepeatsInSample(all[0], n)) {
      if (n <= kFirstRows || !RepeatsAnywhere(all[0], h, seen)) {
        std::fill(stays.begin(), stays.end(), 1);
        return stays;
      }
      seen.Clear();
    }
    const Cursors rest(all.begin() + 1, all.end());
    ParallelFor(
        n, [&](size_t begin, size_t end) { HashRowsWithinInto(rest, begin, end, h.data()); },
        rest.size());
  }
  InsertRows(all, h, seen, true);
  if (!MetRowsEqual(all, h)) {
    // Rows that differ share their hash bits: rare enough that the pass
    // is simply made again, each row compared as it goes in.
    hash_rows(all);
    seen.Clear();
    InsertRows(all, h, seen, false);
  }
  ParallelFor(
      n, [&](size_t begin, size_t end) { std::fill(stays.data() + begin, stays.data() + end, 0); });
  // Each row is in at most one slot: each flag has one writer.
  ParallelFor(seen.SlotCount(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (seen.RowAt(i) != RowSet::kNoRow) stays[seen.RowAt(i)] = 1;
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

// Which rows of `v` an identical row follows: drop becomes a flag per row
// of v, set for those, and true comes back; where there are none, drop is
// left alone and false comes back.
bool LaterCopiesFollow(const RowView& v, LargeVector<uint8_t>& drop) {
  LargeVector<uint8_t> last = LastCopyFlags(v);
  if (!std::memchr(last.data(), 0, last.size())) return false;
  ParallelFor(last.size(), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) last[r] = !last[r];
  });
  drop = std::move(last);
  return true;
}

// LaterCopiesFollow among the rows `candidates` of `v` (ascending) alone.
bool EarlierCopies(const RowView& v, const LargeVector<uint32_t>& candidates,
                   LargeVector<uint8_t>& drop) {
  if (candidates.empty()) return false;
  // Candidates are ascending, so as many as the rows are all of them, and
  // the view itself serves without a copy of its row numbers.
  if (candidates.size() == v.Rows()) return LaterCopiesFollow(v, drop);
  const LargeVector<uint8_t> last = LastCopyFlags(v.Subset(candidates));
  if (!std::memchr(last.data(), 0, last.size())) return false;
  drop = ZeroedInParallel<uint8_t>(v.Rows());
  // Candidates are distinct rows: each flag has one writer.
  ParallelFor(candidates.size(), [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      if (!last[k]) drop[candidates[k]] = 1;
    }
  });
  return true;
}

// Whether all but a few of the rows `found` meet one of `groups` groups
// shared with another row: at most `groups` rows meet a group alone, so
// where nearly every row meets one and the groups are few, nearly every row
// is a candidate for being a copy.
bool NearlyAllShareGroups(const LargeVector<uint32_t>& found, size_t groups) {
  const size_t few = found.size() / 16;
  if (groups > few) return false;
  std::atomic<size_t> unmatched{0};
  ParallelFor(found.size(), [&](size_t begin, size_t end) {
    unmatched +=
        static_cast<size_t>(std::count(found.data() + begin, found.data() + end, RowSet::kNoRow));
  });
  return unmatched <= few;
}

// For each of `groups` groups, whether two or more of the rows `found`
// meet it. In parallel, without a count per group: a row marks its group
// met once, or, where it was already, met twice; a group met twice is then
// only read, so that rows of a few large groups do not fight over them.
LargeVector<uint8_t> MetTwice(const LargeVector<uint32_t>& found, size_t groups) {
  LargeVector<uint8_t> once = ZeroedInParallel<uint8_t>(groups);
  LargeVector<uint8_t> twice = ZeroedInParallel<uint8_t>(groups);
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
// another row of the probed view are compared. Where that is nearly every
// row, every row is, and the passes that would sort out the few are saved:
// a row that meets a group alone has no copy, and one that meets none stays
// unmatched whatever the comparison finds.
void RemoveRepeatsFromProbe(LargeVector<uint32_t>& found, const Groups& groups,
                            const RowView& probed) {
  LargeVector<uint8_t> drop;
  if (NearlyAllShareGroups(found, groups.Count())) {
    if (!LaterCopiesFollow(probed, drop)) return;
  } else {
    const LargeVector<uint8_t> shared = MetTwice(found, groups.Count());
    const LargeVector<uint32_t> candidates = ItemsWhere(found.size(), [&](size_t i) {
      const uint32_t g = found[i];
      return g != RowSet::kNoRow && shared[g];
    });
    if (!EarlierCopies(probed, candidates, drop)) return;
  }
  ParallelFor(found.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (drop[i]) found[i] = RowSet::kNoRow;
    }
  });
}

}  // namespace tablajoin
