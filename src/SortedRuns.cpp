#include "SortedRuns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <queue>
#include <utility>

#include "StoredTable.h"
#include "Workers.h"

namespace tablajoin {

SortedRuns::SortedRuns(size_t memory, size_t buffer_bytes, std::string folder)
    : memory_(memory), buffer_bytes_(buffer_bytes), folder_(std::move(folder)) {}

namespace {

using Entry = std::pair<uint64_t, uint64_t>;

// LSD radix sort by key, 16 bits a pass, skipping the 16 bits that every
// key has alike (the high ones, mostly): a few linear passes where a
// comparison sort takes log n. Where the low 32 bits already ascend, as a
// join's matches come in the order of the side it streams, the passes over
// them are skipped too: each pass is stable, so the high bits alone finish
// the order.
void RadixSort(std::vector<Entry>& v) {
  uint64_t any = 0, all = ~uint64_t{0};
  bool low_ascending = true;
  for (size_t i = 0; i < v.size(); ++i) {
    any |= v[i].first;
    all &= v[i].first;
    if (i > 0 && (v[i].first & UINT32_MAX) < (v[i - 1].first & UINT32_MAX)) low_ascending = false;
  }
  const uint64_t varying = any ^ all;
  std::vector<Entry> scratch(v.size());
  std::vector<size_t> start(size_t{1} << 16);
  for (int shift = low_ascending ? 32 : 0; shift < 64; shift += 16) {
    if (((varying >> shift) & 0xffff) == 0) continue;
    std::fill(start.begin(), start.end(), 0);
    for (const Entry& e : v) ++start[(e.first >> shift) & 0xffff];
    size_t at = 0;
    for (size_t& s : start) at += std::exchange(s, at);
    for (const Entry& e : v) scratch[start[(e.first >> shift) & 0xffff]++] = e;
    v.swap(scratch);
  }
}

}  // namespace

void SortedRuns::Add(uint64_t key, std::string_view payload) {
  // The index, and its copy while it is sorted.
  const size_t index_bytes = 2 * (index_.size() + 1) * sizeof(Entry);
  if (!index_.empty() && arena_.size() + payload.size() + kRecordHeader + index_bytes > memory_) {
    WriteRun();
  }
  index_.emplace_back(key, arena_.size());
  AppendRecord(arena_, key, payload);
  ++count_;
  bytes_ += kRecordHeader + payload.size();
}

void SortedRuns::SortBuffer() {
  // Records often come nearly in order: a check costs far less than a sort.
  auto by_key = [](const Entry& p, const Entry& q) { return p.first < q.first; };
  if (std::is_sorted(index_.begin(), index_.end(), by_key)) return;
  if (index_.size() < (size_t{1} << 16)) {
    std::stable_sort(index_.begin(), index_.end(), by_key);
  } else {
    RadixSort(index_);
  }
}

std::string_view SortedRuns::HeldRecord(uint64_t offset) const {
  uint32_t length;
  std::memcpy(&length, arena_.data() + offset, 4);
  return std::string_view(arena_.data() + offset, kRecordHeader + length);
}

void SortedRuns::WriteRun() {
  SortBuffer();
  if (files_.empty()) files_.push_back(std::make_unique<SpillFile>(folder_, buffer_bytes_));
  SpillFile& file = *files_.back();
  Run run{&file, file.Size(), 0, {}};
  for (const auto& [key, offset] : index_) AppendToRun(file, run, key, HeldRecord(offset));
  file.Flush();
  run.end = file.Size();
  runs_.push_back(std::move(run));
  ++runs_written_;
  index_.clear();
  arena_.clear();
}

void SortedRuns::Merge(const std::vector<Run>& runs, size_t read_bytes,
                       const std::function<void(uint64_t, std::string_view)>& emit) {
  std::vector<RecordReader> readers;
  std::vector<Record> heads(runs.size());
  readers.reserve(runs.size());
  // Key, run: of equal keys the earlier run's record comes first, which
  // keeps records of equal keys in the order they were added.
  using Head = std::pair<uint64_t, size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> next;
  for (size_t r = 0; r < runs.size(); ++r) {
    readers.emplace_back(*runs[r].file, runs[r].begin, runs[r].end, read_bytes);
    if (readers[r].Next(heads[r])) next.emplace(heads[r].key, r);
  }
  while (!next.empty()) {
    const size_t r = next.top().second;
    next.pop();
    emit(heads[r].key, heads[r].payload);
    if (readers[r].Next(heads[r])) next.emplace(heads[r].key, r);
  }
}

void SortedRuns::Drain(const std::function<void(uint64_t, std::string_view)>& emit) {
  if (runs_.empty()) {
    SortBuffer();
    for (const auto& [key, offset] : index_) emit(key, HeldRecord(offset).substr(kRecordHeader));
    index_.clear();
    arena_.clear();
    return;
  }
  WriteRest();
  MergeRuns(emit);
}

void SortedRuns::WriteRest() {
  if (!index_.empty()) WriteRun();
  std::string().swap(arena_);
  std::vector<std::pair<uint64_t, uint64_t>>().swap(index_);
}

void SortedRuns::AppendToRun(SpillFile& file, Run& run, uint64_t key, std::string_view record) {
  if (run.marks.empty() || file.Size() - run.marks.back().offset >= kMarkBytes) {
    run.marks.push_back({key, file.Size()});
  }
  run.last_key = key;
  file.Append(record);
}

size_t SortedRuns::ReduceRuns() {
  // Each run being read takes two buffers' worth, its own and the record
  // it holds out; more runs than fit are merged into fewer first. Buffers
  // shrink, down to 64 KiB, before a pass is added: a pass writes and reads
  // every record again, where smaller reads cost little more.
  const size_t smallest = std::min<size_t>(buffer_bytes_, size_t{64} << 10);
  const size_t reads =
      std::clamp(memory_ / (2 * std::max<size_t>(1, runs_.size())), smallest, buffer_bytes_);
  const size_t fan_in = std::max<size_t>(2, memory_ / (2 * reads));
  while (runs_.size() > fan_in) ReducePass(fan_in, reads);
  return reads;
}

void SortedRuns::ReducePass(size_t fan_in, size_t reads) {
  // Groups of runs merge at once on the workers, as many at once as share
  // the memory of fan_in readers. The groups are as small as keep every
  // worker at one, but no smaller than leaves more runs than one merge
  // reads, so there are never more passes than with groups of fan_in, one
  // at a time. Where runs pass what a worker's share can read in a pass,
  // groups of fan_in go one at a time.
  const size_t count = runs_.size();
  const size_t group = std::clamp(std::max((count + fan_in - 1) / fan_in, fan_in / WorkerCount()),
                                  size_t{2}, fan_in);
  const size_t groups = (count + group - 1) / group;
  const size_t lanes = std::min(groups, std::max<size_t>(1, fan_in / group));
  // Lane l merges groups l, l + lanes, ... into a file of its own: writers
  // to one file would take turns at its lock.
  std::vector<std::unique_ptr<SpillFile>> files(lanes);
  std::vector<Run> merged(groups);
  RunTasks(lanes, [&](size_t l) {
    files[l] = std::make_unique<SpillFile>(folder_, buffer_bytes_);
    SpillFile& file = *files[l];
    std::string record;
    for (size_t g = l; g < groups; g += lanes) {
      const auto first = runs_.begin() + static_cast<ptrdiff_t>(g * group);
      const std::vector<Run> members(
          first, first + static_cast<ptrdiff_t>(std::min(group, count - g * group)));
      // Built here and moved in at the end: neighbouring runs of `merged`
      // share cache lines, and each record notes its key in its run.
      Run run{&file, file.Size(), 0, {}};
      Merge(members, reads, [&](uint64_t key, std::string_view payload) {
        record.clear();
        AppendRecord(record, key, payload);
        AppendToRun(file, run, key, record);
      });
      file.Flush();
      run.end = file.Size();
      merged[g] = std::move(run);
    }
  });
  // The runs just merged are no longer read: their files go.
  files_ = std::move(files);
  runs_ = std::move(merged);
  ++merge_passes_;
}

void SortedRuns::MergeRuns(const std::function<void(uint64_t, std::string_view)>& emit) {
  Merge(runs_, ReduceRuns(), emit);
  runs_.clear();
  files_.clear();
}

SortedRuns& SortedRuns::Gather(std::vector<std::unique_ptr<SortedRuns>>& sorts) {
  // Every sort's records as runs, all of them the first sort's, in order:
  // the merge then puts an earlier run's record first among equal keys.
  SortedRuns& all = *sorts[0];
  for (auto& sort : sorts) sort->WriteRest();
  for (size_t k = 1; k < sorts.size(); ++k) {
    SortedRuns& sort = *sorts[k];
    for (Run& run : sort.runs_) all.runs_.push_back(std::move(run));
    for (auto& file : sort.files_) all.files_.push_back(std::move(file));
    all.memory_ += sort.memory_;
    all.count_ += sort.count_;
    all.bytes_ += sort.bytes_;
    sort.runs_.clear();
    sort.files_.clear();
  }
  return all;
}

void SortedRuns::DrainInOrder(std::vector<std::unique_ptr<SortedRuns>>& sorts,
                              const std::function<void(uint64_t, std::string_view)>& emit) {
  if (sorts.size() == 1) return sorts[0]->Drain(emit);
  Gather(sorts).MergeRuns(emit);
}

// From the last mark before such a record, a scan.
uint64_t SortedRanges::FirstFrom(const SortedRuns::Run& run, uint64_t key) {
  auto after = std::lower_bound(run.marks.begin(), run.marks.end(), key,
                                [](const auto& mark, uint64_t k) { return mark.key < k; });
  if (after == run.marks.begin()) return run.begin;
  const uint64_t from = std::prev(after)->offset;
  const uint64_t to = after == run.marks.end() ? run.end : after->offset;
  RecordReader reader(*run.file, from, to, std::min<uint64_t>(to - from, size_t{64} << 10));
  uint64_t offset = from;
  Record r;
  while (reader.Next(r) && r.key < key) offset += kRecordHeader + r.payload.size();
  return offset;
}

// A sweep through every run's marks in key order, a heap of the runs by
// their next mark: O(marks log runs) time and O(runs) memory. A run's
// points are its marks and, last, the key past its last record at its end;
// between two, its bytes are taken as spread evenly over the keys between,
// and where two share a key, the bytes between are all of that key.
std::vector<uint64_t> SortedRanges::EvenSplits(const std::vector<SortedRuns::Run>& runs,
                                               size_t ranges) {
  struct Point {
    uint64_t key, offset;
  };
  auto point = [](const SortedRuns::Run& run, size_t j) -> Point {
    if (j < run.marks.size()) return {run.marks[j].key, run.marks[j].offset};
    return {run.last_key == UINT64_MAX ? UINT64_MAX : run.last_key + 1, run.end};
  };
  uint64_t total = 0;
  using Next = std::pair<uint64_t, size_t>;  // a run's next point's key, the run
  std::priority_queue<Next, std::vector<Next>, std::greater<>> next;
  for (size_t r = 0; r < runs.size(); ++r) {
    total += runs[r].end - runs[r].begin;
    if (!runs[r].marks.empty()) next.emplace(runs[r].marks.front().key, r);
  }
  std::vector<uint64_t> splits;
  if (next.empty() || ranges < 2) return splits;
  const uint64_t first_key = next.top().first;
  size_t c = 1;  // the next split to find, at c / ranges of the bytes
  auto step = [&] {
    return static_cast<double>(total) * static_cast<double>(c) / static_cast<double>(ranges);
  };
  auto split_at = [&](uint64_t split) {
    if (split > (splits.empty() ? first_key : splits.back())) splits.push_back(split);
    ++c;
  };
  std::vector<size_t> passed(runs.size(), 0);  // the points of each run passed
  std::vector<double> pace(runs.size(), 0);    // bytes a key, past the last point passed
  double before = 0, pace_sum = 0;             // the bytes before `key`, and their pace
  uint64_t key = first_key;
  while (!next.empty() && c < ranges) {
    const auto [at, r] = next.top();
    next.pop();
    const double reached = before + pace_sum * static_cast<double>(at - key);
    while (c < ranges && step() <= reached) {
      // Past every step before `key`, so the pace here is above 0; capped
      // in doubles, as rounding may take it past `at`.
      const double keys = std::ceil((step() - before) / pace_sum);
      const uint64_t span = at - key;
      split_at(key + (keys >= static_cast<double>(span)
                          ? span
                          : std::max<uint64_t>(1, static_cast<uint64_t>(keys))));
    }
    before = reached;
    key = at;
    // Run r passes a point: its pace changes.
    const SortedRuns::Run& run = runs[r];
    pace_sum -= pace[r];
    pace[r] = 0;
    const size_t j = passed[r]++;
    if (j == run.marks.size()) continue;  // its end
    const Point p = point(run, j), q = point(run, j + 1);
    if (q.key > p.key) {
      pace[r] = static_cast<double>(q.offset - p.offset) / static_cast<double>(q.key - p.key);
      pace_sum += pace[r];
    } else {
      before += static_cast<double>(q.offset - p.offset);
      while (c < ranges && step() <= before && at < UINT64_MAX) split_at(at + 1);
    }
    next.emplace(q.key, r);
  }
  return splits;
}

SortedRanges::SortedRanges(std::vector<std::unique_ptr<SortedRuns>> sorts, size_t ranges)
    : sorts_(std::move(sorts)) {
  if (sorts_.size() == 1 && sorts_[0]->runs_.empty()) return;
  all_ = &SortedRuns::Gather(sorts_);
  read_bytes_ = all_->ReduceRuns();
  const std::vector<uint64_t> splits = EvenSplits(all_->runs_, ranges);
  count_ = splits.size() + 1;
  starts_.resize(all_->runs_.size());
  RunTasks(starts_.size(), [&](size_t r) {
    const SortedRuns::Run& run = all_->runs_[r];
    starts_[r].push_back(run.begin);
    for (uint64_t split : splits) starts_[r].push_back(FirstFrom(run, split));
    starts_[r].push_back(run.end);
  });
}

void SortedRanges::Drain(size_t c,
                         const std::function<void(uint64_t key, std::string_view payload)>& emit) {
  if (!all_) return sorts_[0]->Drain(emit);
  std::vector<SortedRuns::Run> parts;
  for (size_t r = 0; r < starts_.size(); ++r) {
    const uint64_t begin = starts_[r][c], end = starts_[r][c + 1];
    if (begin < end) parts.push_back({all_->runs_[r].file, begin, end, {}});
  }
  // A range reads a share of each run: buffers no larger than that.
  uint64_t largest = 0;
  for (const SortedRuns::Run& part : parts) largest = std::max(largest, part.end - part.begin);
  SortedRuns::Merge(parts, std::min<uint64_t>(read_bytes_, largest), emit);
}

}  // namespace tablajoin
