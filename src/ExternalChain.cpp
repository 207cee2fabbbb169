#include "ExternalChain.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <numeric>
#include <span>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Bytes.h"
#include "Hash.h"
#include "SortedRuns.h"
#include "ViewWriter.h"
#include "Workers.h"

namespace tablajoin {
namespace {

// Which rows of a table count: a bit per row, or empty for all of them.
using Keep = std::vector<bool>;

// A table as a join reads it.
struct Side {
  const StoredTable* table;
  const Keep* keep;
  bool Kept(uint64_t row) const { return keep->empty() || (*keep)[row]; }
};

// Records of a spill file, [begin, end): a whole table or a part of one.
struct Stretch {
  const SpillFile* file;
  uint64_t begin, end;
  uint64_t Bytes() const { return end - begin; }
};

Stretch Whole(const StoredTable& t) { return {&t.File(), 0, t.Bytes()}; }

using RowConsumer = std::function<void(std::string_view payload)>;
using ValuesConsumer = std::function<void(const std::vector<std::string_view>& values)>;
// Where rows go: as payloads, or, where `writer` is set, the rows being the
// result, as values straight to the writer (which spares each an encoding
// and a decoding), in chunks made at once where they may be.
class ResultWriter;
struct RowSink {
  RowConsumer payload;
  ResultWriter* writer = nullptr;
};

struct ViewHash {
  size_t operator()(std::string_view s) const { return HashBytes(s); }
};

// Value j of `values`, empty past their end.
std::string_view At(const std::vector<std::string_view>& values, size_t j) {
  return j < values.size() ? values[j] : std::string_view();
}

// The values at `columns`, as a payload: equal keys give equal bytes.
void EncodeColumns(const std::vector<std::string_view>& values, const std::vector<size_t>& columns,
                   std::string& out) {
  out.clear();
  for (size_t j : columns) AppendValue(out, At(values, j));
}

// Which columns of a join's sides meet, and what each side gives a result
// row: A its whole payload, B its values outside the key.
struct JoinColumns {
  std::vector<size_t> a_keys, b_keys, b_rest;
};

using Columns = std::vector<StoredColumn>;

// A column of A whose name B holds twice is matched with the first.
JoinColumns MatchColumns(const Columns& a, const Columns& b) {
  JoinColumns m;
  std::unordered_map<std::string_view, size_t> b_columns;
  for (size_t k = b.size(); k-- > 0;) b_columns[b[k].name] = k;
  std::unordered_set<std::string_view> a_names;
  for (size_t j = 0; j < a.size(); ++j) {
    a_names.insert(a[j].name);
    auto found = b_columns.find(a[j].name);
    if (found == b_columns.end()) continue;
    m.a_keys.push_back(j);
    m.b_keys.push_back(found->second);
  }
  for (size_t k = 0; k < b.size(); ++k) {
    if (!a_names.count(b[k].name)) m.b_rest.push_back(k);
  }
  return m;
}

// The names of the columns that `a` shares with the table it joins.
std::vector<std::string_view> SharedNames(const StoredTable& a, const JoinColumns& m) {
  std::vector<std::string_view> shared;
  for (size_t j : m.a_keys) shared.push_back(a.Columns()[j].name);
  return shared;
}

// A's columns, then B's whose names A lacks.
Columns JoinedColumns(const Columns& a, const Columns& b, const JoinColumns& m) {
  Columns columns = a;
  for (size_t k : m.b_rest) columns.push_back(b[k]);
  return columns;
}

// The memory a slice of a join's build side takes per row beyond its share
// and key: the row's entry (40 bytes), and its slots in the hash
// set (over twice its 8 bytes).
constexpr size_t kSliceRowOverhead = 40 + 16;

class Chain {
 public:
  // A hash table takes nearly half the memory, the runs being filled a
  // third: a join streamed from the one before has both of its own and
  // the draining runs of that one beside it.
  explicit Chain(const SpillBudget& budget)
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
  static Stretch All(const SpillFile& f) { return {&f, 0, f.Size()}; }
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

std::vector<std::unique_ptr<SpillFile>> Chain::Split(const Stretch& from, const Side& side,
                                                     size_t parts, const PartOf& part_of) const {
  std::vector<std::unique_ptr<SpillFile>> files;
  if (budget_.counts) ++budget_.counts->partitioned;
  for (size_t p = 0; p < parts; ++p)
    files.push_back(std::make_unique<SpillFile>(budget_.folder, buffer_));
  RecordReader reader(*from.file, from.begin, from.end, buffer_);
  Record r;
  std::string record;
  while (reader.Next(r)) {
    if (!side.Kept(r.key)) continue;
    record.clear();
    AppendRecord(record, r.key, r.payload);
    files[part_of(r.payload)]->Append(record);
  }
  for (auto& f : files) f->FinishWriting();
  return files;
}

// A part holds records of whole rows, so the rows that equal one another
// are all in it, and the last of each is the last the part holds.
void Chain::MarkLastCopies(const Stretch& s, Keep& keep) const {
  std::string arena;
  arena.reserve(s.Bytes());  // never moves: the set's keys point into it
  std::unordered_map<std::string_view, uint64_t, ViewHash> last;
  RecordReader reader(*s.file, s.begin, s.end, buffer_);
  Record r;
  while (reader.Next(r)) {
    auto found = last.find(r.payload);
    if (found != last.end()) {
      found->second = r.key;
      continue;
    }
    const size_t at = arena.size();
    arena.append(r.payload);
    last.emplace(std::string_view(arena.data() + at, r.payload.size()), r.key);
  }
  for (const auto& [payload, row] : last) keep[row] = true;
}

Keep Chain::LastCopies(const StoredTable& t) const {
  Keep keep(t.Rows(), false);
  // The set costs about as much again as the rows it holds.
  const size_t parts = PartsFor(t.Bytes(), budget_.memory / 4);
  if (parts == 1) {
    MarkLastCopies(Whole(t), keep);
    return keep;
  }
  const Keep all;
  const auto files = Split(Whole(t), {&t, &all}, parts, [&](std::string_view payload) {
    return static_cast<size_t>(HashBytes(payload, 1) % parts);
  });
  for (const auto& f : files) MarkLastCopies(All(*f), keep);
  return keep;
}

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

bool Matcher::Fill(RecordReader& reader, const Side& side, size_t slice, bool& more) {
  const std::vector<size_t>& keys = build_a_ ? m_.a_keys : m_.b_keys;
  Record r;
  size_t held = 0;
  while (held < slice && (more = reader.Next(r))) {
    if (!side.Kept(r.key)) continue;
    DecodeValues(r.payload, values_);
    EncodeColumns(values_, keys, key_);
    Share(build_a_, r.payload, values_, mine_);
    rows_.push_back({KeyWord(key_), static_cast<uint32_t>(r.key),
                     static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(mine_.size()),
                     static_cast<uint32_t>(keys_.size()), static_cast<uint32_t>(key_.size()), kEnd,
                     0});
    arena_.append(mine_);
    keys_.append(key_);
    held += mine_.size() + key_.size() + kSliceRowOverhead;
  }
  if (rows_.empty()) return false;
  Group();
  return true;
}

// Rows of one key chained in row order from the first, which the set holds.
void Matcher::Group() {
  set_ = std::make_unique<RowSet>(rows_.size());
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    const std::string_view k = KeyOf(i);
    const uint64_t word = rows_[i].key_word;
    const uint32_t first = set_->FindOrInsert(
        HashBytes(k), i, [&](uint32_t member) { return SameKey(member, k, word); });
    if (first == i) {
      rows_[i].last = i;
    } else {
      rows_[rows_[first].last].next = i;
      rows_[first].last = i;
    }
  }
}

// Three passes over the batch: hash each key and start loading its slot;
// start loading the row the slot names; then search and match.
void Matcher::Flush(bool slim, SortedRuns& runs) {
  const std::span<Probed> batch(batch_.data(), batched_);
  for (Probed& p : batch) {
    DecodeValues(std::string_view(batch_payloads_).substr(p.offset, p.length), p.values);
    EncodeColumns(p.values, build_a_ ? m_.b_keys : m_.a_keys, p.key);
    p.hash = HashBytes(p.key);
    Prefetch(p.hash);
  }
  for (const Probed& p : batch) PrefetchRow(p.hash);
  for (const Probed& p : batch) Match(p, slim, runs);
  batched_ = 0;
  batch_payloads_.clear();
}

void Matcher::Match(const Probed& probed, bool slim, SortedRuns& runs) {
  const uint32_t found = First(probed.key, probed.hash);
  if (found == kEnd) return;
  const std::string_view payload =
      std::string_view(batch_payloads_).substr(probed.offset, probed.length);
  Share(!build_a_, payload, probed.values, mine_);
  const uint64_t row = probed.row;
  for (uint32_t i = found; i != kEnd; i = rows_[i].next) {
    const uint64_t x = build_a_ ? rows_[i].row : row, y = build_a_ ? row : rows_[i].row;
    if (slim) {
      runs.Add(x << 32 | y, mine_);
      continue;
    }
    result_.assign(build_a_ ? ShareOf(i) : std::string_view(mine_));
    result_.append(build_a_ ? std::string_view(mine_) : ShareOf(i));
    runs.Add(x << 32 | y, result_);
  }
}

void Matcher::DrainSlim(SortedRuns& runs, uint64_t build_rows, const RowConsumer& emit) {
  CheckRowCount(runs.Count());
  const std::vector<uint32_t> row_index = RowIndex(build_rows);
  std::string result;
  runs.Drain([&](uint64_t xy, std::string_view probed) {
    const uint32_t i = row_index[build_a_ ? xy >> 32 : xy & UINT32_MAX];
    result.assign(build_a_ ? ShareOf(i) : probed);
    result.append(build_a_ ? probed : ShareOf(i));
    emit(result);
  });
}

// Joins the part of A in `a` with the part of B in `b`, a slice of the
// build side (A where build_a) at a time, each slice with a pass over the
// other side. With `emit`, where the whole build side fits one slice, the
// matcher is slim and drains the runs into `emit` here: then true.
bool Chain::JoinPart(const Stretch& a, const Side& a_side, const Stretch& b, const Side& b_side,
                     const JoinColumns& m, bool build_a, SortedRuns& runs,
                     const RowConsumer* emit) const {
  const Stretch& build = build_a ? a : b;
  const Stretch& probe = build_a ? b : a;
  const Side& build_side = build_a ? a_side : b_side;
  const Side& probe_side = build_a ? b_side : a_side;
  RecordReader build_reader(*build.file, build.begin, build.end, buffer_);
  bool more = true, first_slice = true;
  while (more) {
    Matcher matcher(m, build_a);
    if (!matcher.Fill(build_reader, build_side, slice_, more)) break;
    if (budget_.counts && more) ++budget_.counts->extra_slices;
    const bool slim = emit && first_slice && !more;
    first_slice = false;
    RecordReader probe_reader(*probe.file, probe.begin, probe.end, buffer_);
    Record r;
    while (probe_reader.Next(r)) {
      if (probe_side.Kept(r.key)) matcher.Probe(r.key, r.payload, slim, runs);
    }
    matcher.Flush(slim, runs);
    if (slim) {
      matcher.DrainSlim(runs, build_side.table->Rows(), *emit);
      return true;
    }
  }
  return false;
}

uint64_t Chain::Join(const Side& a, const Side& b, const JoinColumns& m,
                     const RowConsumer& emit) const {
  const bool build_a = a.table->Bytes() <= b.table->Bytes();
  SortedRuns runs(runs_memory_, buffer_, budget_.folder);
  const size_t parts = PartsFor(SliceBytes(build_a ? *a.table : *b.table), slice_);
  bool drained = false;
  if (parts == 1) {
    drained = JoinPart(Whole(*a.table), a, Whole(*b.table), b, m, build_a, runs, &emit);
  } else {
    std::vector<std::string_view> values;
    std::string key;
    auto part_by = [&](const std::vector<size_t>& keys) {
      return [&, keys](std::string_view payload) {
        DecodeValues(payload, values);
        EncodeColumns(values, keys, key);
        return static_cast<size_t>(HashBytes(key, 2) % parts);
      };
    };
    const auto a_parts = Split(Whole(*a.table), a, parts, part_by(m.a_keys));
    const auto b_parts = Split(Whole(*b.table), b, parts, part_by(m.b_keys));
    const Keep all;
    for (size_t p = 0; p < parts; ++p) {
      JoinPart(All(*a_parts[p]), {a.table, &all}, All(*b_parts[p]), {b.table, &all}, m, build_a,
               runs, nullptr);
    }
  }
  if (!drained) {
    CheckRowCount(runs.Count());
    runs.Drain([&](uint64_t, std::string_view payload) { emit(payload); });
  }
  if (budget_.counts) {
    budget_.counts->runs += runs.RunsWritten();
    budget_.counts->merge_passes += runs.MergePasses();
  }
  return runs.Count();
}

uint64_t Chain::Cross(const Side& a, const Side& b, const RowConsumer& emit) const {
  std::string arena, result;
  std::vector<std::pair<size_t, size_t>> b_rows;  // offset, length
  const bool b_fits = b.table->Bytes() <= slice_;
  Record r;
  if (b_fits) {
    RecordReader reader(b.table->File(), 0, b.table->Bytes(), buffer_);
    while (reader.Next(r)) {
      if (!b.Kept(r.key)) continue;
      b_rows.emplace_back(arena.size(), r.payload.size());
      arena.append(r.payload);
    }
  }
  uint64_t count = 0;
  auto pair = [&](std::string_view a_payload, std::string_view b_payload) {
    CheckRowCount(++count);
    result.assign(a_payload);
    result.append(b_payload);
    emit(result);
  };
  RecordReader a_reader(a.table->File(), 0, a.table->Bytes(), buffer_);
  Record x;
  while (a_reader.Next(x)) {
    if (!a.Kept(x.key)) continue;
    if (b_fits) {
      for (const auto& [offset, length] : b_rows) {
        pair(x.payload, std::string_view(arena).substr(offset, length));
      }
      continue;
    }
    // A reader of its own: x's payload stays where a_reader put it.
    RecordReader b_reader(b.table->File(), 0, b.table->Bytes(), buffer_);
    while (b_reader.Next(r)) {
      if (b.Kept(r.key)) pair(x.payload, r.payload);
    }
  }
  return count;
}

uint64_t Chain::Rows(const Side& t, const RowConsumer& emit) const {
  RecordReader reader(t.table->File(), 0, t.table->Bytes(), buffer_);
  Record r;
  uint64_t count = 0;
  while (reader.Next(r)) {
    if (!t.Kept(r.key)) continue;
    emit(r.payload);
    ++count;
  }
  return count;
}

// Writes a result block, its columns in name order.
class ResultWriter {
 public:
  ResultWriter(OutputSink& out, const std::vector<StoredColumn>& columns) : out_(out) {
    order_.resize(columns.size());
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t p, size_t q) { return columns[p].name < columns[q].name; });
    WriteDefinition(out, "result", columns.size(), [&](size_t j) {
      const StoredColumn& c = columns[order_[j]];
      return std::pair<std::string_view, std::string_view>(c.name, c.type_word);
    });
    for (size_t j : order_) format_.AddColumn(columns[j].type_word);
  }

  void Row(std::string_view payload) {
    DecodeValues(payload, values_);
    values_.resize(order_.size());
    Values(values_);
  }
  // A row's values, one for each column, into `to`: the writer's sink or a
  // chunk of it.
  void Values(OutputSink& to, const std::vector<std::string_view>& values) const {
    format_.Write(to, [&](size_t j) { return values[order_[j]]; });
  }
  void Values(const std::vector<std::string_view>& values) { Values(out_, values); }
  OutputSink& Out() { return out_; }

 private:
  OutputSink& out_;
  std::vector<size_t> order_;
  RowLineFormat format_;
  std::vector<std::string_view> values_;
};

}  // namespace

size_t SpillBudget::BufferBytes() const {
  return std::clamp<size_t>(memory / 64, size_t{4} << 10, size_t{1} << 20);
}

namespace {

// Joins that follow one another, each over a table A that is held whole,
// fed the rows of B in order: those of a stored table or of the join before.
// No join's rows are stored between them: a row of B goes through every
// join in turn, a batch of rows at a time so that the cache misses of
// their searches overlap, and each row that comes out of the last join is
// one record: B's payload, keyed by the A rows it met, the last join's in
// the highest bits. One sort by that key, which keeps B's order among
// equal keys, is then the order of the last join's rows: by its A row,
// then in the order of the join before it, which is by that join's A row,
// and so on down to B's. A's values are put back in as the sort drains.
//
// The A tables are read-only once built, so a stored B is read on every
// worker at once: each takes stretches of B's rows, in lanes of their own
// (batch, tuples and sort), and the lanes' sorts drain as one, an earlier
// stretch's records first among equal keys.
class StreamedJoins {
 public:
  // The joins of `tables`, in turn, onto rows of B, whose columns are
  // `columns`. Each A shares a column with what it joins and they all fit
  // the chain's slice together (Fits).
  StreamedJoins(const Chain& chain, const std::vector<const StoredTable*>& tables, Columns columns);

  // Whether `a` may join those taken so far, which take `slice` bytes of
  // the chain's slice and `bits` of a key; both grow by a's share.
  static bool Fits(const Chain& chain, const StoredTable& a, uint64_t& slice, unsigned& bits) {
    if (slice + Chain::SliceBytes(a) > chain.Slice() || bits + RowBits(a) > 64) return false;
    slice += Chain::SliceBytes(a);
    bits += RowBits(a);
    return true;
  }
  // The bits of a's row numbers.
  static unsigned RowBits(const StoredTable& a) {
    return static_cast<unsigned>(std::bit_width(a.Rows()));
  }

  // B's rows one by one, or (RowsOf) those of a stored table; not both.
  void Row(std::string_view payload);
  void RowsOf(const Side& b);
  // Hands the last join's rows to `sink`, in order; returns how many.
  uint64_t Finish(const RowSink& sink);

  const Columns& ResultColumns() const { return columns_; }
  // For each join: the rows of its A, of its B and its own, and the names
  // of the columns it shares.
  struct JoinCounts {
    uint64_t a_rows, b_rows, rows;
    std::vector<std::string_view> shared;
  };
  std::vector<JoinCounts> Counts() const;

 private:
  // Where a value of a join's row comes from: the row of B (level 0) or
  // the A row of join `level` (1 on), and which of its values it is.
  struct Source {
    uint32_t level, column;
  };
  struct Join {
    const StoredTable* a = nullptr;
    Keep keep;
    JoinColumns m;
    std::vector<Source> key_sources;  // of its key's values on B's side
    std::unique_ptr<Matcher> matcher;
    bool built = false;               // false where A has no rows
    bool read_by_later_keys = false;  // whether a later join's key takes values of its A rows
    unsigned shift = 0, bits = 0;     // of its row numbers in a record's key
  };
  class Lane;
  class Assembler;
  void WriteInRanges(std::vector<std::unique_ptr<SortedRuns>> sorts, ResultWriter& writer,
                     uint64_t chunk);

  const Chain& chain_;
  std::vector<Join> joins_;  // join L is joins_[L - 1]
  std::vector<Source> result_sources_;
  Columns columns_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

// The rows of a stretch of B through the joins, into a sort of its own.
class StreamedJoins::Lane {
 public:
  Lane(const StreamedJoins& joins, size_t runs_memory, size_t buffer_bytes)
      : joins_(joins.joins_),
        runs_(std::make_unique<SortedRuns>(runs_memory, buffer_bytes, joins.chain_.Folder())),
        tuples_(joins_.size() + 1),
        keys_(joins_.size() + 1),
        hashes_(joins_.size() + 1),
        b_rows_(joins_.size()),
        rows_(joins_.size()) {}

  void Row(std::string_view payload) {
    if (b_count_ == b_payloads_.size()) b_payloads_.emplace_back();
    b_payloads_[b_count_++].assign(payload);
    if (b_count_ == kBatch) Flush();
  }
  // Runs the batch of B rows through every join.
  void Flush();

  std::unique_ptr<SortedRuns>& Runs() { return runs_; }
  uint64_t BRows(size_t join) const { return b_rows_[join]; }
  uint64_t Rows(size_t join) const { return rows_[join]; }

 private:
  static constexpr size_t kBatch = 128;
  static constexpr size_t kMaxTuples = 4096;
  // A row partway through the joins, at level L: the tuple of level L - 1
  // it extends, and the build row of join L it met. At level 0, a row of B.
  struct Tuple {
    uint32_t parent, build;
  };

  void Probe(size_t level);
  // The tuples that came out of the last join, as records.
  void AddRecords();
  // Value `s` of tuple `t` of `level`.
  std::string_view ValueOf(Source s, size_t level, uint32_t t) const;

  const std::vector<Join>& joins_;
  std::unique_ptr<SortedRuns> runs_;
  // The batch: B's payloads and values, and the tuples of each level with
  // their keys and the keys' hashes.
  std::vector<std::string> b_payloads_;
  size_t b_count_ = 0;
  std::vector<std::vector<std::string_view>> b_values_;
  std::vector<std::vector<Tuple>> tuples_;
  std::vector<std::vector<std::string>> keys_;
  std::vector<std::vector<uint64_t>> hashes_;
  std::vector<uint64_t> b_rows_, rows_;  // of each join
};

StreamedJoins::StreamedJoins(const Chain& chain, const std::vector<const StoredTable*>& tables,
                             Columns columns)
    : chain_(chain) {
  // Where each value of B's row, and then of each join's, comes from.
  std::vector<Source> sources;
  for (uint32_t j = 0; j < columns.size(); ++j) sources.push_back({0, j});
  unsigned shift = 0;
  for (const StoredTable* a : tables) {
    const auto level = static_cast<uint32_t>(joins_.size() + 1);
    Join& join = joins_.emplace_back();
    join.a = a;
    join.keep = a->MayRepeat() ? chain.LastCopies(*a) : Keep();
    join.m = MatchColumns(a->Columns(), columns);
    for (size_t k : join.m.b_keys) {
      join.key_sources.push_back(sources[k]);
      if (sources[k].level > 0) joins_[sources[k].level - 1].read_by_later_keys = true;
    }
    join.shift = shift;
    join.bits = RowBits(*a);
    shift += join.bits;
    std::vector<Source> joined;
    for (uint32_t j = 0; j < a->Columns().size(); ++j) joined.push_back({level, j});
    for (size_t k : join.m.b_rest) joined.push_back(sources[k]);
    sources = std::move(joined);
    columns = JoinedColumns(a->Columns(), columns, join.m);
    join.matcher = std::make_unique<Matcher>(join.m, true);
    RecordReader reader(a->File(), 0, a->Bytes(), chain.Buffer());
    bool more = true;
    join.built = join.matcher->Fill(reader, {a, &join.keep}, SIZE_MAX, more);
  }
  result_sources_ = std::move(sources);
  columns_ = std::move(columns);
  lanes_.push_back(std::make_unique<Lane>(*this, chain.RunsMemory(), chain.Buffer()));
}

void StreamedJoins::Row(std::string_view payload) { lanes_[0]->Row(payload); }

void StreamedJoins::RowsOf(const Side& b) {
  // Each lane has a file buffer to write its runs and, while it runs, one
  // to read B: together a quarter of the runs' memory at most, the buffers
  // shrinking to 64 KiB before there are fewer lanes than wanted.
  const size_t wanted = PartCount(b.table->Rows()), memory = chain_.RunsMemory();
  const size_t buffer = std::clamp(memory / (8 * wanted),
                                   std::min<size_t>(chain_.Buffer(), 64 << 10), chain_.Buffer());
  const auto stretches =
      b.table->Stretches(std::min(wanted, std::max<size_t>(1, memory / (8 * buffer))));
  if (chain_.Counts()) {
    chain_.Counts()->stretches = std::max(chain_.Counts()->stretches, stretches.size());
  }
  lanes_.clear();
  for (size_t p = 0; p < stretches.size(); ++p) {
    lanes_.push_back(std::make_unique<Lane>(*this, memory / stretches.size(), buffer));
  }
  RunTasks(stretches.size(), [&](size_t p) {
    Lane& lane = *lanes_[p];
    RecordReader reader(b.table->File(), stretches[p].first, stretches[p].second, buffer);
    Record r;
    while (reader.Next(r)) {
      if (b.Kept(r.key)) lane.Row(r.payload);
    }
    lane.Flush();
  });
}

std::string_view StreamedJoins::Lane::ValueOf(Source s, size_t level, uint32_t t) const {
  for (; level > s.level; --level) t = tuples_[level][t].parent;
  if (s.level == 0) return At(b_values_[t], s.column);
  return NthValue(joins_[s.level - 1].matcher->ShareOf(tuples_[level][t].build), s.column);
}

void StreamedJoins::Lane::Flush() {
  if (b_values_.size() < b_count_) b_values_.resize(b_count_);
  tuples_[0].clear();
  for (uint32_t b = 0; b < b_count_; ++b) {
    DecodeValues(b_payloads_[b], b_values_[b]);
    tuples_[0].push_back({b, 0});
  }
  Probe(1);
  b_count_ = 0;
}

// Three passes over the tuples of the level before, as Matcher::Flush
// makes, and those that come out go on down, past the last join into
// records. They go on down whenever kMaxTuples have come out, so that keys
// of many rows each hold no more than that at a level, and in the order
// they came, which keeps the records in B's order.
void StreamedJoins::Lane::Probe(size_t level) {
  if (level == tuples_.size()) return AddRecords();
  const Join& join = joins_[level - 1];
  const std::vector<Tuple>& in = tuples_[level - 1];
  std::vector<Tuple>& out = tuples_[level];
  b_rows_[level - 1] += in.size();
  if (!join.built) return;
  std::vector<std::string>& keys = keys_[level];
  std::vector<uint64_t>& hashes = hashes_[level];
  if (keys.size() < in.size()) keys.resize(in.size());
  hashes.resize(in.size());
  for (uint32_t t = 0; t < in.size(); ++t) {
    keys[t].clear();
    for (Source s : join.key_sources) AppendValue(keys[t], ValueOf(s, level - 1, t));
    hashes[t] = HashBytes(keys[t]);
    join.matcher->Prefetch(hashes[t]);
  }
  for (uint32_t t = 0; t < in.size(); ++t) join.matcher->PrefetchRow(hashes[t]);
  auto go_on = [&] {
    rows_[level - 1] += out.size();
    Probe(level + 1);
    out.clear();
  };
  for (uint32_t t = 0; t < in.size(); ++t) {
    for (uint32_t i = join.matcher->First(keys[t], hashes[t]); i != Matcher::kEnd;
         i = join.matcher->Next(i)) {
      out.push_back({t, i});
      // The next levels' keys read the row: its load starts now.
      if (join.read_by_later_keys) __builtin_prefetch(join.matcher->ShareOf(i).data());
      if (out.size() == kMaxTuples) go_on();
    }
  }
  go_on();
}

void StreamedJoins::Lane::AddRecords() {
  const std::vector<Tuple>& last = tuples_.back();
  for (uint32_t t = 0; t < last.size(); ++t) {
    uint64_t key = 0;
    uint32_t at = t;
    for (size_t level = joins_.size(); level > 0; --level) {
      const Join& join = joins_[level - 1];
      // A build row's index orders as its row number: A is read in order.
      key |= uint64_t{tuples_[level][at].build} << join.shift;
      at = tuples_[level][at].parent;
    }
    runs_->Add(key, b_payloads_[at]);
  }
}

// The rows of the last join, from its records: B's values and each A
// row's, in the result's order. Records are taken in batches, the A rows of
// a batch's records loaded first, all at once, so that their cache misses
// overlap; and the rows of the last joins change least often, the order
// being theirs first, so an A row is decoded only where it differs from
// the record before's.
class StreamedJoins::Assembler {
 public:
  Assembler(const StreamedJoins& joins, ValuesConsumer emit)
      : joins_(joins.joins_),
        sources_(joins.result_sources_),
        emit_(std::move(emit)),
        values_(joins_.size() + 1),
        decoded_(joins_.size() + 1, UINT32_MAX),
        result_(sources_.size()) {}

  void Add(uint64_t key, std::string_view payload) {
    keys_.push_back(key);
    spans_.emplace_back(payloads_.size(), payload.size());
    payloads_.append(payload);
    if (keys_.size() == kBatch) Flush();
  }
  void Flush() {
    for (uint64_t key : keys_) {
      for (const Join& join : joins_) join.matcher->PrefetchBuildRow(BuildRow(key, join));
    }
    for (uint64_t key : keys_) {
      for (const Join& join : joins_) {
        __builtin_prefetch(join.matcher->ShareOf(BuildRow(key, join)).data());
      }
    }
    for (size_t k = 0; k < keys_.size(); ++k) {
      Put(keys_[k], std::string_view(payloads_).substr(spans_[k].first, spans_[k].second));
    }
    keys_.clear();
    spans_.clear();
    payloads_.clear();
  }

 private:
  static constexpr size_t kBatch = 64;
  static uint32_t BuildRow(uint64_t key, const Join& join) {
    return static_cast<uint32_t>((key >> join.shift) & ((uint64_t{1} << join.bits) - 1));
  }
  void Put(uint64_t key, std::string_view payload) {
    DecodeValues(payload, values_[0]);
    for (size_t level = 1; level <= joins_.size(); ++level) {
      const Join& join = joins_[level - 1];
      const uint32_t build = BuildRow(key, join);
      if (std::exchange(decoded_[level], build) == build) continue;
      DecodeValues(join.matcher->ShareOf(build), values_[level]);
    }
    for (size_t j = 0; j < sources_.size(); ++j) {
      result_[j] = At(values_[sources_[j].level], sources_[j].column);
    }
    emit_(result_);
  }

  const std::vector<Join>& joins_;
  const std::vector<Source>& sources_;
  ValuesConsumer emit_;
  std::vector<std::vector<std::string_view>> values_;
  std::vector<uint32_t> decoded_;
  std::vector<std::string_view> result_;
  std::vector<uint64_t> keys_;
  std::vector<std::pair<size_t, size_t>> spans_;  // of the payloads
  std::string payloads_;
};

uint64_t StreamedJoins::Finish(const RowSink& sink) {
  lanes_[0]->Flush();  // after RowsOf, every lane is flushed and this adds nothing
  std::vector<std::unique_ptr<SortedRuns>> sorts;
  uint64_t rows = 0;
  for (auto& lane : lanes_) {
    rows += lane->Runs()->Count();
    sorts.push_back(std::move(lane->Runs()));
  }
  for (const JoinCounts& counts : Counts()) CheckRowCount(counts.rows);
  // Each worker holds two chunks of the result whole (one being written
  // while it formats the other), a share of the memory: where that share is
  // too small to be worth it (256 KiB, at the default parallel threshold,
  // which tests lower), one drain writes all.
  const uint64_t chunk = chain_.Memory() / (32 * WorkerCount());
  if (sink.writer && PartCount(rows) > 1 && chunk >= 8 * ParallelThreshold()) {
    WriteInRanges(std::move(sorts), *sink.writer, chunk);
    return rows;
  }
  std::string result;
  Assembler assembler(*this, [&](const std::vector<std::string_view>& values) {
    if (sink.writer) return sink.writer->Values(values);
    result.clear();
    for (std::string_view value : values) AppendValue(result, value);
    sink.payload(result);
  });
  SortedRuns::DrainInOrder(
      sorts, [&](uint64_t key, std::string_view payload) { assembler.Add(key, payload); });
  assembler.Flush();
  return rows;
}

// The result written in chunks, a range of the records' keys each, which
// every worker drains and formats at once; the chunks go out in order.
void StreamedJoins::WriteInRanges(std::vector<std::unique_ptr<SortedRuns>> sorts,
                                  ResultWriter& writer, uint64_t chunk) {
  uint64_t record_bytes = 0;
  for (const auto& sort : sorts) record_bytes += sort->Bytes();
  // Records of about `chunk` bytes a range: a chunk for a file is held whole
  // until its turn to be given an offset, and its text is a little larger.
  const size_t ranges = std::max<size_t>(4 * WorkerCount(), record_bytes / chunk);
  SortedRanges sorted(std::move(sorts), ranges);
  WriteChunksInOrder(writer.Out(), sorted.Count(), true, [&](size_t c, OutputSink& local) {
    Assembler assembler(
        *this, [&](const std::vector<std::string_view>& values) { writer.Values(local, values); });
    sorted.Drain(c, [&](uint64_t key, std::string_view payload) { assembler.Add(key, payload); });
    assembler.Flush();
  });
}

std::vector<StreamedJoins::JoinCounts> StreamedJoins::Counts() const {
  std::vector<JoinCounts> counts;
  for (size_t k = 0; k < joins_.size(); ++k) {
    JoinCounts c{joins_[k].a->Rows(), 0, 0, SharedNames(*joins_[k].a, joins_[k].m)};
    for (const auto& lane : lanes_) {
      c.b_rows += lane->BRows(k);
      c.rows += lane->Rows(k);
    }
    counts.push_back(c);
  }
  return counts;
}

}  // namespace

namespace {

// The joins from `first` on that StreamedJoins may take onto rows of
// `columns`: each shares a column with what it joins, and they fit.
std::vector<const StoredTable*> StreamedRun(const Chain& chain,
                                            const std::vector<StoredTable>& tables, size_t first,
                                            Columns columns) {
  std::vector<const StoredTable*> run;
  uint64_t slice = 0;
  unsigned bits = 0;
  for (size_t i = first; i < tables.size(); ++i) {
    const JoinColumns m = MatchColumns(tables[i].Columns(), columns);
    if (m.a_keys.empty() || !StreamedJoins::Fits(chain, tables[i], slice, bits)) break;
    run.push_back(&tables[i]);
    columns = JoinedColumns(tables[i].Columns(), columns, m);
  }
  return run;
}

}  // namespace

// The rows of the chain so far are those of a stored table, or those that
// `produce` hands on, once, when the next step asks: so a join's rows go
// straight into the joins after it, and are stored only where the next
// join needs them as a table.
void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe) {
  const Chain chain(budget);
  const StoredTable* so_far = &tables[0];
  Keep so_far_keep = so_far->MayRepeat() ? chain.LastCopies(*so_far) : Keep();
  Columns so_far_columns = so_far->Columns();
  std::unique_ptr<StoredTable> joined;  // so_far, where a join's rows were stored
  std::function<void(const RowSink&)> produce;
  auto rows_so_far = [&](const RowSink& sink) {
    if (produce) {
      produce(sink);
    } else {
      chain.Rows({so_far, &so_far_keep}, sink.payload);
    }
  };
  for (size_t i = 1; i < tables.size();) {
    if (auto run = StreamedRun(chain, tables, i, so_far_columns); !run.empty()) {
      auto joins = std::make_shared<StreamedJoins>(chain, run, so_far_columns);
      if (budget.counts) {
        budget.counts->joined_in_one_pass = std::max(budget.counts->joined_in_one_pass, run.size());
      }
      // A table's rows count with its repeats, as the in-memory chain's do.
      const uint64_t stored_rows = produce ? 0 : so_far->Rows();
      if (produce) {
        produce({[&](std::string_view row) { joins->Row(row); }, {}});
      } else {
        joins->RowsOf({so_far, &so_far_keep});
      }
      produce = [&, joins, first = i, stored_rows](const RowSink& sink) {
        joins->Finish(sink);
        if (!observe) return;
        const auto counts = joins->Counts();
        for (size_t k = 0; k < counts.size(); ++k) {
          const uint64_t b_rows = k == 0 && stored_rows ? stored_rows : counts[k].b_rows;
          observe({first + k, counts[k].a_rows, b_rows, counts[k].rows, counts[k].shared});
        }
      };
      so_far_columns = joins->ResultColumns();
      i += run.size();
      continue;
    }
    if (produce) {  // the join needs the rows so far as a table
      auto stored = std::make_unique<StoredTable>("result", so_far_columns, budget.folder,
                                                  budget.BufferBytes());
      produce({[&](std::string_view row) { stored->AppendRow(row); }, {}});
      stored->Finish();
      produce = nullptr;
      joined = std::move(stored);
      so_far = joined.get();
      so_far_keep.clear();
    }
    const StoredTable& a = tables[i];
    const JoinColumns m = MatchColumns(a.Columns(), so_far_columns);
    produce = [&, &a = a, m, b = so_far, b_keep = so_far_keep, i,
               shared = SharedNames(a, m)](const RowSink& sink) {
      const Keep a_keep = a.MayRepeat() ? chain.LastCopies(a) : Keep();
      const Side side_a{&a, &a_keep}, side_b{b, &b_keep};
      const uint64_t rows = m.a_keys.empty() ? chain.Cross(side_a, side_b, sink.payload)
                                             : chain.Join(side_a, side_b, m, sink.payload);
      if (observe) observe({i, a.Rows(), b->Rows(), rows, shared});
    };
    so_far_columns = JoinedColumns(a.Columns(), so_far_columns, m);
    ++i;
  }
  ResultWriter writer(out, so_far_columns);
  rows_so_far({[&](std::string_view row) { writer.Row(row); }, &writer});
}

}  // namespace tablajoin
