// The steps of the join chain over tables on disk, each within a memory
// budget: a table's rows read in order, its repeated rows marked, and the
// join or the cross product of two tables. Rows come out as payloads, in
// the in-memory chain's order. How, within `memory` bytes:
//   - repeated rows: rows split by a hash of the whole row into parts that
//     fit, each part's last copies marked in a bit per row;
//   - a join: both sides split by a hash of their key into parts whose
//     smaller side fits (one part, read straight from the tables, where the
//     smaller table fits whole), each part joined by a hash table over its
//     smaller side (a Matcher), in slices where even that does not fit (a
//     key shared by too many rows), and the matches put back in (A row,
//     B row) order by an external merge sort;
//   - a cross product: A read once, B once per row of A unless it fits.
// Each row is read and written a small constant number of times a step:
// linear in the rows and the result, apart from the merge's log factor.
#ifndef TABLAJOIN_DISK_JOIN_H_
#define TABLAJOIN_DISK_JOIN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "Hash.h"
#include "SortedRuns.h"
#include "StoredTable.h"

namespace tablajoin {

// What a chain spilled, for tests and measurements.
struct SpillCounts {
  size_t partitioned = 0;         // tables split into parts by hash
  size_t extra_slices = 0;        // slices of a part past its first: it did not fit
  size_t runs = 0;                // sorted runs written
  size_t merge_passes = 0;        // merges of runs into fewer runs
  size_t joined_in_one_pass = 0;  // the most joins whose matches were sorted once
  size_t stretches = 0;           // the most stretches a table was read in, on workers at once
};

struct SpillBudget {
  size_t memory;                  // bytes the chain may hold at once
  std::string folder;             // where its spill files go
  SpillCounts* counts = nullptr;  // where given, what was spilled is counted
  // Bytes of each file buffer: a 64th of the memory, from 4 KiB to 1 MiB.
  size_t BufferBytes() const;
};

// Which rows of a table count: a bit per row, or empty for all of them.
using Keep = std::vector<bool>;

// A table as a join reads it.
struct Side {
  const StoredTable* table;
  const Keep* keep;
  bool Kept(uint64_t row) const { return keep->empty() || (*keep)[row]; }
};

// Records of a spill file, [begin, end): a whole table or a part of one.
struct Stretch;

using RowConsumer = std::function<void(std::string_view payload)>;

// Value j of `values`, empty past their end.
inline std::string_view ValueAt(const std::vector<std::string_view>& values, size_t j) {
  return j < values.size() ? values[j] : std::string_view();
}

// The values at `columns`, as a payload: equal keys give equal bytes.
void EncodeColumns(const std::vector<std::string_view>& values, const std::vector<size_t>& columns,
                   std::string& out);

// Which columns of a join's sides meet, and what each side gives a result
// row: A its whole payload, B its values outside the key.
struct JoinColumns {
  std::vector<size_t> a_keys, b_keys, b_rest;
};

using StoredColumns = std::vector<StoredColumn>;

// A column of A whose name B holds twice is matched with the first.
JoinColumns MatchColumns(const StoredColumns& a, const StoredColumns& b);
// The names of the columns that `a` shares with the table it joins.
std::vector<std::string_view> SharedNames(const StoredTable& a, const JoinColumns& m);
// A's columns, then B's whose names A lacks.
StoredColumns JoinedColumns(const StoredColumns& a, const StoredColumns& b, const JoinColumns& m);

// The memory a slice of a join's build side takes per row beyond its share
// and key: the row's entry (40 bytes), and its slots in the hash
// set (over twice its 8 bytes).
constexpr size_t kSliceRowOverhead = 40 + 16;

// One slice of a join's build side in memory, grouped by key, and the
// matching of rows of the other side against it. Each match becomes a
// record keyed (A row, B row) in a SortedRuns, with A's share and B's; a
// slim matcher, whose slice is the whole build side, puts only the probed
// row's share in the record and adds the build row's as the runs drain,
// which spills the build side's bytes per match less.
class Matcher {
 public:
  Matcher(const JoinColumns& m, bool build_a) : m_(m), build_a_(build_a) {}

  // Reads rows of `side` from `reader` until about `slice` bytes are held
  // or the side ends, which `more` tells. False where no row came.
  bool Fill(RecordReader& reader, const Side& side, size_t slice, bool& more);
  // Matches probed row `row`, now or at the next Flush: rows are matched
  // in batches, so that the cache misses of one row's search overlap
  // with the others'.
  void Probe(uint64_t row, std::string_view payload, bool slim, SortedRuns& runs) {
    // The entries stay from batch to batch, and with them their buffers.
    if (batched_ == batch_.size()) batch_.emplace_back();
    Probed& p = batch_[batched_++];
    p.row = row;
    p.offset = batch_payloads_.size();
    p.length = payload.size();
    batch_payloads_.append(payload);
    if (batched_ == kBatch) Flush(slim, runs);
  }
  // Matches the rows Probe holds.
  void Flush(bool slim, SortedRuns& runs);
  // Drains slim runs into `emit`; the build side had `build_rows` rows.
  void DrainSlim(SortedRuns& runs, uint64_t build_rows, const RowConsumer& emit);

  // Searching one key at a time, for callers that batch their own probes:
  // Prefetch, then PrefetchRow, then First, each over a whole batch.
  static constexpr uint32_t kEnd = UINT32_MAX;
  void Prefetch(uint64_t hash) const { set_->Prefetch(hash); }
  void PrefetchRow(uint64_t hash) const {
    const uint32_t candidate = set_->FirstCandidate(hash);
    if (candidate != RowSet::kNoRow) __builtin_prefetch(&rows_[candidate]);
  }
  // The first build row of `key`, or kEnd; Next gives the others.
  uint32_t First(std::string_view key, uint64_t hash) const {
    const uint64_t word = KeyWord(key);
    const uint32_t found =
        set_->Find(hash, [&](uint32_t member) { return SameKey(member, key, word); });
    return found == RowSet::kNoRow ? kEnd : found;
  }
  uint32_t Next(uint32_t i) const { return rows_[i].next; }
  void PrefetchBuildRow(uint32_t i) const { __builtin_prefetch(&rows_[i]); }
  std::string_view ShareOf(uint32_t i) const {
    return std::string_view(arena_.data() + rows_[i].offset, rows_[i].length);
  }

 private:
  // Build row i of each row number, kEnd for rows the slice lacks.
  std::vector<uint32_t> RowIndex(uint64_t rows) const {
    std::vector<uint32_t> index(rows, kEnd);
    for (uint32_t i = 0; i < rows_.size(); ++i) index[rows_[i].row] = i;
    return index;
  }
  static constexpr size_t kBatch = 32;
  struct Probed {
    uint64_t row = 0;
    size_t offset = 0, length = 0;         // its payload, in batch_payloads_
    std::vector<std::string_view> values;  // decoded once, for the key and the share
    std::string key;
    uint64_t hash = 0;
  };
  void Match(const Probed& probed, bool slim, SortedRuns& runs);
  // 32 bits each but the first: a slice holds less than 2 GiB (kMaxSlice).
  struct BuildRow {
    // The key's first 8 bytes, zeros after a shorter one: keys of up to 8
    // bytes, the common ids, are compared without reading the key arena,
    // a cache miss a probe.
    uint64_t key_word;
    uint32_t row;
    uint32_t offset, length;  // its share, in the arena
    uint32_t key_offset, key_length;
    uint32_t next;  // the next row of its key, or kEnd
    uint32_t last;  // for the first row of a key: the last so far
  };
  static_assert(sizeof(BuildRow) + 16 == kSliceRowOverhead);
  static uint64_t KeyWord(std::string_view key) {
    return LoadWord(key.data(), std::min<size_t>(key.size(), 8));
  }
  bool SameKey(uint32_t i, std::string_view key, uint64_t word) const {
    const BuildRow& row = rows_[i];
    if (row.key_word != word || row.key_length != key.size()) return false;
    return key.size() <= 8 || SameBytes(KeyOf(i), key);
  }
  std::string_view KeyOf(uint32_t i) const {
    return std::string_view(keys_.data() + rows_[i].key_offset, rows_[i].key_length);
  }
  // What a row gives its result row: A's payload, or B's values outside
  // the key, `values` being the row's.
  void Share(bool of_a, std::string_view payload, const std::vector<std::string_view>& values,
             std::string& out) const {
    if (of_a) {
      out.assign(payload);
    } else {
      EncodeColumns(values, m_.b_rest, out);
    }
  }
  void Group();

  const JoinColumns& m_;
  bool build_a_;
  std::string arena_, keys_;
  std::vector<BuildRow> rows_;
  std::unique_ptr<RowSet> set_;
  std::vector<std::string_view> values_;
  std::string key_, mine_, result_;
  std::vector<Probed> batch_;
  size_t batched_ = 0;  // the entries of batch_ in use
  std::string batch_payloads_;
};

// The steps under one budget, which sets how they share it out: the slice
// a join's hash table may take, the memory of its sorted runs, the bytes
// of each file buffer.
class DiskJoin {
 public:
  // A hash table takes nearly half the memory, the runs being filled a
  // third: a join streamed from the one before has both of its own and
  // the draining runs of that one beside it.
  explicit DiskJoin(const SpillBudget& budget)
      : budget_(budget),
        buffer_(budget.BufferBytes()),
        slice_(std::min(budget.memory / 20 * 9, kMaxSlice)),
        runs_memory_(budget.memory / 10 * 3),
        max_parts_(std::max<size_t>(2, budget.memory / 4 / budget.BufferBytes())) {}

  // The last copy of each row of `t` marked.
  Keep LastCopies(const StoredTable& t) const;
  // The rows of the join of `a` and `b` handed to `emit` in order; returns
  // how many.
  uint64_t Join(const Side& a, const Side& b, const JoinColumns& m, const RowConsumer& emit) const;
  uint64_t Cross(const Side& a, const Side& b, const RowConsumer& emit) const;
  uint64_t Rows(const Side& t, const RowConsumer& emit) const;

  // What `t` takes as a slice at most: its records, and a row's overhead.
  static uint64_t SliceBytes(const StoredTable& t) {
    return t.Bytes() + t.Rows() * kSliceRowOverhead;
  }
  size_t Slice() const { return slice_; }
  size_t Memory() const { return budget_.memory; }
  SpillCounts* Counts() const { return budget_.counts; }
  size_t RunsMemory() const { return runs_memory_; }
  size_t Buffer() const { return buffer_; }
  const std::string& Folder() const { return budget_.folder; }

 private:
  using PartOf = std::function<size_t(std::string_view payload)>;
  std::vector<std::unique_ptr<SpillFile>> Split(const Stretch& from, const Side& side, size_t parts,
                                                const PartOf& part_of) const;
  void MarkLastCopies(const Stretch& s, Keep& keep) const;
  bool JoinPart(const Stretch& a, const Side& a_side, const Stretch& b, const Side& b_side,
                const JoinColumns& m, bool build_a, SortedRuns& runs,
                const RowConsumer* emit) const;
  size_t PartsFor(uint64_t bytes, size_t room) const {
    return static_cast<size_t>(
        std::min<uint64_t>(max_parts_, bytes / std::max<size_t>(1, room) + 1));
  }

  // Row entries and arena offsets of a slice take 32 bits.
  static constexpr size_t kMaxSlice = size_t{2} << 30;

  const SpillBudget& budget_;
  size_t buffer_, slice_, runs_memory_, max_parts_;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_DISK_JOIN_H_
