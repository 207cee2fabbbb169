// Records put in key order within a memory budget: an external merge sort.
//
// Records are gathered in memory up to the budget; a full buffer is sorted
// by key and written out as a run, and at the end the runs are merged,
// in several passes where there are more than the budget can read at once.
// So a sort that fits costs one in-memory sort, and one that does not costs
// a write and a read of every record per pass, the passes growing with the
// logarithm of the runs: one, for anything up to budget^2 / buffer bytes.
#ifndef TABLAJOIN_SORTED_RUNS_H_
#define TABLAJOIN_SORTED_RUNS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SpillFile.h"

namespace tablajoin {

class SortedRuns {
 public:
  // Holds at most about `memory` bytes of records at once, reads runs
  // through buffers of `buffer_bytes`, and writes them in `folder`.
  SortedRuns(size_t memory, size_t buffer_bytes, std::string folder);

  // Adds a record; records of equal keys drain in the order they were
  // added. Throws SpillError.
  void Add(uint64_t key, std::string_view payload);
  // The records added, and their bytes, headers and all.
  uint64_t Count() const { return count_; }
  uint64_t Bytes() const { return bytes_; }
  // Hands every record to `emit` in key order, once; then there are none
  // to drain. Throws SpillError.
  void Drain(const std::function<void(uint64_t key, std::string_view payload)>& emit);
  // Drains the records of every one of `sorts` as one, in key order; of
  // equal keys, those of an earlier sort first.
  static void DrainInOrder(std::vector<std::unique_ptr<SortedRuns>>& sorts,
                           const std::function<void(uint64_t key, std::string_view payload)>& emit);

  // How many runs were written, 0 where all fitted in memory, and how many
  // merges of runs into fewer runs there were.
  size_t RunsWritten() const { return runs_written_; }
  size_t MergePasses() const { return merge_passes_; }

 private:
  friend class SortedRanges;
  // A run marks the key and offset of its first record and then of a
  // record every 8 KiB or so: for 16 bytes, a search skips 8 KiB.
  static constexpr uint64_t kMarkBytes = 8 << 10;
  struct Mark {
    uint64_t key, offset;
  };
  struct Run {
    const SpillFile* file;
    uint64_t begin, end;
    std::vector<Mark> marks;
    uint64_t last_key = 0;  // of its last record
  };
  // Appends a record to `file`, marked in `run` where its turn.
  static void AppendToRun(SpillFile& file, Run& run, uint64_t key, std::string_view record);
  void SortBuffer();
  // The whole record held at `offset` of the arena, header and all.
  std::string_view HeldRecord(uint64_t offset) const;
  void WriteRun();
  // Writes what is held as a run, and lets the memory go.
  void WriteRest();
  // Merges the runs into `emit`, first into fewer where there are more than
  // the memory reads at once.
  void MergeRuns(const std::function<void(uint64_t, std::string_view)>& emit);
  // Merges runs into fewer until the memory reads them all at once;
  // returns the bytes of each run's read buffer.
  size_t ReduceRuns();
  // One pass of that: groups of runs merged into one run each, through
  // buffers of `reads`, at most fan_in runs being read at once.
  void ReducePass(size_t fan_in, size_t reads);
  // Takes every run of `sorts`, in order, after its own, their records
  // written as runs first.
  static SortedRuns& Gather(std::vector<std::unique_ptr<SortedRuns>>& sorts);
  // Merges `runs`, read through buffers of `read_bytes`, into `emit`.
  static void Merge(const std::vector<Run>& runs, size_t read_bytes,
                    const std::function<void(uint64_t, std::string_view)>& emit);

  size_t memory_, buffer_bytes_;
  std::string folder_;
  std::string arena_;
  std::vector<std::pair<uint64_t, uint64_t>> index_;  // key, offset in arena_
  std::vector<std::unique_ptr<SpillFile>> files_;
  std::vector<Run> runs_;
  uint64_t count_ = 0, bytes_ = 0;
  size_t runs_written_ = 0, merge_passes_ = 0;
};

// The records of several sorts as one, as DrainInOrder drains them, split
// by key into ranges that drain on their own: ranges may drain at once, on
// as many threads, and range c's records all come before range c + 1's.
// Each run marks a record's key every 8 KiB, so a range's start in a run is
// found by a search of the marks and a scan of 8 KiB. The ranges are split
// where the bytes before a key reach even steps, each run's bytes between
// two marks taken as spread evenly over the keys between: counted by marks
// alone, the runs of workers' sorts alike in size and keys, whose marks
// fall at about the same keys, gave star's result within 256M ranges from
// 1 KB to 2 MB where each should have held 512 KiB.
class SortedRanges {
 public:
  // About `ranges` ranges of about as many records each; one where the
  // records were all held in memory by a single sort. Throws SpillError.
  SortedRanges(std::vector<std::unique_ptr<SortedRuns>> sorts, size_t ranges);

  size_t Count() const { return count_; }
  // Hands range c's records to `emit` in key order, once. Throws SpillError.
  void Drain(size_t c, const std::function<void(uint64_t key, std::string_view payload)>& emit);

 private:
  // The offset of the first record of `run` whose key is `key` or more, or
  // its end.
  static uint64_t FirstFrom(const SortedRuns::Run& run, uint64_t key);
  // Up to ranges - 1 keys, ascending, that split the records of `runs`
  // into ranges of about even bytes, as the runs' marks place them.
  static std::vector<uint64_t> EvenSplits(const std::vector<SortedRuns::Run>& runs, size_t ranges);

  std::vector<std::unique_ptr<SortedRuns>> sorts_;
  SortedRuns* all_ = nullptr;  // the sort that holds every run; none if in memory
  size_t count_ = 1, read_bytes_ = 0;
  std::vector<std::vector<uint64_t>> starts_;  // [run][range], and each run's end last
};

}  // namespace tablajoin

#endif  // TABLAJOIN_SORTED_RUNS_H_
