#include "ExternalChain.h"

#include <algorithm>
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

struct ViewHash {
  size_t operator()(std::string_view s) const { return HashBytes(s); }
};

// The values at `columns`, as a payload: equal keys give equal bytes.
void EncodeColumns(const std::vector<std::string_view>& values, const std::vector<size_t>& columns,
                   std::string& out) {
  out.clear();
  for (size_t j : columns) AppendValue(out, j < values.size() ? values[j] : std::string_view());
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
  // Whether `t` fits one slice.
  bool FitsASlice(const StoredTable& t) const { return SliceBytes(t) <= slice_; }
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

 private:
  static constexpr uint32_t kEnd = UINT32_MAX;
  static constexpr size_t kBatch = 32;
  struct Probed {
    uint64_t row = 0;
    size_t offset = 0, length = 0;         // its payload, in batch_payloads_
    std::vector<std::string_view> values;  // decoded once, for the key and the share
    std::string key;
    uint64_t hash = 0, key_word = 0;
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
  std::string_view ShareOf(uint32_t i) const {
    return std::string_view(arena_.data() + rows_[i].offset, rows_[i].length);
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
    p.key_word = KeyWord(p.key);
    set_->Prefetch(p.hash);
  }
  for (const Probed& p : batch) {
    const uint32_t candidate = set_->FirstCandidate(p.hash);
    if (candidate != RowSet::kNoRow) __builtin_prefetch(&rows_[candidate]);
  }
  for (const Probed& p : batch) Match(p, slim, runs);
  batched_ = 0;
  batch_payloads_.clear();
}

void Matcher::Match(const Probed& probed, bool slim, SortedRuns& runs) {
  const uint32_t found = set_->Find(
      probed.hash, [&](uint32_t member) { return SameKey(member, probed.key, probed.key_word); });
  if (found == RowSet::kNoRow) return;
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
  std::vector<uint32_t> row_index(build_rows, kEnd);
  for (uint32_t i = 0; i < rows_.size(); ++i) row_index[rows_[i].row] = i;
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
    format_.Write(out_, [&](size_t j) { return values_[order_[j]]; });
  }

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

// A join whose table B comes row by row, in order, from the join before
// it, so that B is never stored; its table A fits a slice and is held
// whole, so that the matches spill only B's share.
class StreamedJoin {
 public:
  StreamedJoin(const Chain& chain, const StoredTable& a, const JoinColumns& m)
      : a_(a),
        keep_(a.MayRepeat() ? chain.LastCopies(a) : Keep()),
        m_(m),
        matcher_(m_, true),
        runs_(chain.RunsMemory(), chain.Buffer(), chain.Folder()) {
    RecordReader reader(a.File(), 0, a.Bytes(), chain.Buffer());
    bool more = true;
    built_ = matcher_.Fill(reader, {&a, &keep_}, SIZE_MAX, more);
  }

  void Row(std::string_view payload) {
    if (built_) matcher_.Probe(b_rows_, payload, true, runs_);
    ++b_rows_;
  }
  // Hands the join's rows to `emit`, in order; returns how many.
  uint64_t Finish(const RowConsumer& emit) {
    if (built_) {
      matcher_.Flush(true, runs_);
      matcher_.DrainSlim(runs_, a_.Rows(), emit);
    }
    return runs_.Count();
  }
  uint64_t BRows() const { return b_rows_; }

 private:
  const StoredTable& a_;
  const Keep keep_;
  const JoinColumns m_;
  Matcher matcher_;
  SortedRuns runs_;
  bool built_ = false;
  uint64_t b_rows_ = 0;
};

}  // namespace

void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe) {
  const Chain chain(budget);
  const StoredTable* so_far = &tables[0];
  Keep so_far_keep = so_far->MayRepeat() ? chain.LastCopies(*so_far) : Keep();
  if (tables.size() == 1) {
    ResultWriter writer(out, so_far->Columns());
    chain.Rows({so_far, &so_far_keep}, [&](std::string_view row) { writer.Row(row); });
    return;
  }
  Columns so_far_columns = so_far->Columns();
  std::unique_ptr<StoredTable> joined;
  std::unique_ptr<StreamedJoin> streamed;  // this join's, when the last one feeds it
  for (size_t i = 1; i < tables.size(); ++i) {
    const StoredTable& a = tables[i];
    const JoinColumns m = MatchColumns(a.Columns(), so_far_columns);
    Columns columns = JoinedColumns(a.Columns(), so_far_columns, m);
    const bool last = i + 1 == tables.size();
    // Where this join's rows go: the writer, the next join, or a table.
    std::unique_ptr<ResultWriter> writer;
    std::unique_ptr<StreamedJoin> next_streamed;
    std::unique_ptr<StoredTable> next;
    RowConsumer emit;
    if (last) {
      writer = std::make_unique<ResultWriter>(out, columns);
      emit = [&](std::string_view row) { writer->Row(row); };
    } else if (const JoinColumns next_m = MatchColumns(tables[i + 1].Columns(), columns);
               !next_m.a_keys.empty() && chain.FitsASlice(tables[i + 1])) {
      next_streamed = std::make_unique<StreamedJoin>(chain, tables[i + 1], next_m);
      emit = [&](std::string_view row) { next_streamed->Row(row); };
    } else {
      next = std::make_unique<StoredTable>("result", columns, budget.folder, budget.BufferBytes());
      emit = [&](std::string_view row) { next->AppendRow(row); };
    }
    uint64_t b_rows = 0, rows = 0;
    if (streamed) {
      b_rows = streamed->BRows();
      rows = streamed->Finish(emit);
    } else {
      const Keep a_keep = a.MayRepeat() ? chain.LastCopies(a) : Keep();
      const Side side_a{&a, &a_keep}, side_b{so_far, &so_far_keep};
      b_rows = so_far->Rows();
      rows = m.a_keys.empty() ? chain.Cross(side_a, side_b, emit)
                              : chain.Join(side_a, side_b, m, emit);
    }
    if (observe) {
      std::vector<std::string_view> shared;
      for (size_t j : m.a_keys) shared.push_back(a.Columns()[j].name);
      observe({i, a.Rows(), b_rows, rows, shared});
    }
    if (last) break;
    streamed = std::move(next_streamed);
    if (next) {
      next->Finish();
      joined = std::move(next);
      so_far = joined.get();
      so_far_keep.clear();
    }
    so_far_columns = std::move(columns);
  }
}

}  // namespace tablajoin
