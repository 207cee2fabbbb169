#include "ExternalChain.h"

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Bytes.h"
#include "Hash.h"
#include "SortedRuns.h"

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

JoinColumns MatchColumns(const StoredTable& a, const StoredTable& b) {
  JoinColumns m;
  std::unordered_map<std::string_view, size_t> b_columns;
  for (size_t k = b.Columns().size(); k-- > 0;) b_columns[b.Columns()[k].name] = k;
  std::unordered_set<std::string_view> a_names;
  for (size_t j = 0; j < a.Columns().size(); ++j) {
    a_names.insert(a.Columns()[j].name);
    auto found = b_columns.find(a.Columns()[j].name);
    if (found == b_columns.end()) continue;
    m.a_keys.push_back(j);
    m.b_keys.push_back(found->second);
  }
  for (size_t k = 0; k < b.Columns().size(); ++k) {
    if (!a_names.count(b.Columns()[k].name)) m.b_rest.push_back(k);
  }
  return m;
}

class Chain {
 public:
  explicit Chain(const SpillBudget& budget)
      : budget_(budget),
        buffer_(budget.BufferBytes()),
        slice_(budget.memory / 10 * 3),
        max_parts_(std::max<size_t>(2, budget.memory / 4 / budget.BufferBytes())) {}

  // The last copy of each row of `t` marked.
  Keep LastCopies(const StoredTable& t) const;
  // The rows of the join of `a` and `b` handed to `emit` in order; returns
  // how many.
  uint64_t Join(const Side& a, const Side& b, const JoinColumns& m, const RowConsumer& emit) const;
  uint64_t Cross(const Side& a, const Side& b, const RowConsumer& emit) const;
  uint64_t Rows(const Side& t, const RowConsumer& emit) const;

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

  const SpillBudget& budget_;
  size_t buffer_, slice_, max_parts_;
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
  for (const auto& [row, key] : last) keep[key] = true;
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

void CheckRowCount(uint64_t rows) {
  if (rows >= kRowLimit) throw std::length_error("a table has too many rows");
}

// Joins the part of A in `a` with the part of B in `b`: a hash table over
// a slice of the build side (A where build_a), then a pass over the other
// side for each slice. Matches go to `runs`, each with A's share and B's.
// With `emit`, where the whole build side fits one slice, its shares stay
// in memory and the runs hold only the other side's, which cuts what
// spills by the build side's bytes per match: the runs are then drained
// into `emit` here, and the return value is true.
bool Chain::JoinPart(const Stretch& a, const Side& a_side, const Stretch& b, const Side& b_side,
                     const JoinColumns& m, bool build_a, SortedRuns& runs,
                     const RowConsumer* emit) const {
  const Stretch& build = build_a ? a : b;
  const Stretch& probe = build_a ? b : a;
  const Side& build_side = build_a ? a_side : b_side;
  const Side& probe_side = build_a ? b_side : a_side;
  const std::vector<size_t>& build_keys = build_a ? m.a_keys : m.b_keys;
  const std::vector<size_t>& probe_keys = build_a ? m.b_keys : m.a_keys;
  // What a row gives its result row: A's payload, or B's values outside the key.
  auto share = [&](bool of_a, const Record& r, const std::vector<std::string_view>& values,
                   std::string& out) {
    if (of_a) {
      out.assign(r.payload);
    } else {
      EncodeColumns(values, m.b_rest, out);
    }
  };
  struct BuildRow {
    uint64_t row;
    size_t offset, length;  // its share, in the arena
    size_t key_offset, key_length;
    uint32_t next;  // the next row of its key, or kEnd
    uint32_t last;  // for the first row of a key: the last so far
  };
  constexpr uint32_t kEnd = UINT32_MAX;
  RecordReader build_reader(*build.file, build.begin, build.end, buffer_);
  Record r;
  std::vector<std::string_view> values;
  std::string key, mine, result;
  bool more = true, first_slice = true;
  while (more) {
    std::string arena, keys;
    std::vector<BuildRow> rows;
    size_t held = 0;
    while (held < slice_ && (more = build_reader.Next(r))) {
      if (!build_side.Kept(r.key)) continue;
      DecodeValues(r.payload, values);
      EncodeColumns(values, build_keys, key);
      share(build_a, r, values, mine);
      rows.push_back({r.key, arena.size(), mine.size(), keys.size(), key.size(), kEnd, 0});
      arena.append(mine);
      keys.append(key);
      // The row, and its slots in the set: over twice its 8 bytes.
      held += mine.size() + key.size() + sizeof(BuildRow) + 24;
    }
    if (rows.empty()) break;
    auto key_of = [&](uint32_t i) {
      return std::string_view(keys.data() + rows[i].key_offset, rows[i].key_length);
    };
    // Rows of one key chained in row order from the first, which the set holds.
    RowSet set(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) {
      const std::string_view k = key_of(i);
      const uint32_t first =
          set.FindOrInsert(HashBytes(k), i, [&](uint32_t member) { return key_of(member) == k; });
      if (first == i) {
        rows[i].last = i;
      } else {
        rows[rows[first].last].next = i;
        rows[first].last = i;
      }
    }
    if (rows.empty()) break;
    if (budget_.counts && more) ++budget_.counts->extra_slices;
    const bool slim = emit && first_slice && !more;
    first_slice = false;
    RecordReader probe_reader(*probe.file, probe.begin, probe.end, buffer_);
    while (probe_reader.Next(r)) {
      if (!probe_side.Kept(r.key)) continue;
      DecodeValues(r.payload, values);
      EncodeColumns(values, probe_keys, key);
      const uint32_t found =
          set.Find(HashBytes(key), [&](uint32_t member) { return key_of(member) == key; });
      if (found == RowSet::kNoRow) continue;
      share(!build_a, r, values, mine);
      for (uint32_t i = found; i != kEnd; i = rows[i].next) {
        const uint64_t x = build_a ? rows[i].row : r.key, y = build_a ? r.key : rows[i].row;
        if (slim) {
          runs.Add(x << 32 | y, mine);
          continue;
        }
        const std::string_view theirs(arena.data() + rows[i].offset, rows[i].length);
        result.assign(build_a ? theirs : std::string_view(mine));
        result.append(build_a ? std::string_view(mine) : theirs);
        runs.Add(x << 32 | y, result);
      }
    }
    if (!slim) continue;
    CheckRowCount(runs.Count());
    std::vector<uint32_t> row_index(build_side.table->Rows(), kEnd);
    for (uint32_t i = 0; i < rows.size(); ++i) row_index[rows[i].row] = i;
    runs.Drain([&](uint64_t xy, std::string_view probed) {
      const BuildRow& row = rows[row_index[build_a ? xy >> 32 : xy & UINT32_MAX]];
      const std::string_view built(arena.data() + row.offset, row.length);
      result.assign(build_a ? built : probed);
      result.append(build_a ? probed : built);
      (*emit)(result);
    });
    return true;
  }
  return false;
}

uint64_t Chain::Join(const Side& a, const Side& b, const JoinColumns& m,
                     const RowConsumer& emit) const {
  const bool build_a = a.table->Bytes() <= b.table->Bytes();
  const uint64_t smaller = std::min(a.table->Bytes(), b.table->Bytes());
  SortedRuns runs(slice_, buffer_, budget_.folder);
  const size_t parts = PartsFor(smaller, slice_);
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

// Writes a result block: its columns in name order, each value bare where
// its column's type word is "int" and quoted otherwise.
class ResultWriter {
 public:
  ResultWriter(OutputSink& out, const std::vector<StoredColumn>& columns) : out_(out) {
    order_.resize(columns.size());
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t p, size_t q) { return columns[p].name < columns[q].name; });
    out.Write("result(");
    for (size_t j = 0; j < order_.size(); ++j) {
      const StoredColumn& c = columns[order_[j]];
      if (j > 0) out.Write(", ");
      out.Write(c.name);
      out.Write(' ');
      out.Write(c.type_word);
      quoted_.push_back(c.type_word != "int");
      marks_ += quoted_.back() ? 3 : 1;
    }
    out.Write(")\n");
  }

  void Row(std::string_view payload) {
    DecodeValues(payload, values_);
    values_.resize(order_.size());
    size_t size = marks_;
    for (std::string_view v : values_) size += v.size();
    char* p = out_.Reserve(size);
    for (size_t j = 0; j < order_.size(); ++j) {
      if (quoted_[j]) *p++ = '\'';
      p = CopyBytes(p, values_[order_[j]]);
      if (quoted_[j]) *p++ = '\'';
      *p++ = ',';
    }
    p[-1] = '\n';
    out_.Commit(p);
  }

 private:
  OutputSink& out_;
  std::vector<size_t> order_;
  std::vector<uint8_t> quoted_;
  size_t marks_ = 0;
  std::vector<std::string_view> values_;
};

std::vector<StoredColumn> JoinedColumns(const StoredTable& a, const StoredTable& b,
                                        const JoinColumns& m) {
  std::vector<StoredColumn> columns = a.Columns();
  for (size_t k : m.b_rest) columns.push_back(b.Columns()[k]);
  return columns;
}

}  // namespace

size_t SpillBudget::BufferBytes() const {
  return std::clamp<size_t>(memory / 64, size_t{4} << 10, size_t{1} << 20);
}

void WriteExternalChain(const std::vector<StoredTable>& tables, const SpillBudget& budget,
                        OutputSink& out, const std::function<void(const JoinStep&)>& observe) {
  const Chain chain(budget);
  const StoredTable* so_far = &tables[0];
  Keep so_far_keep = so_far->MayRepeat() ? chain.LastCopies(*so_far) : Keep();
  std::unique_ptr<StoredTable> joined;
  if (tables.size() == 1) {
    ResultWriter writer(out, so_far->Columns());
    chain.Rows({so_far, &so_far_keep}, [&](std::string_view row) { writer.Row(row); });
    return;
  }
  for (size_t i = 1; i < tables.size(); ++i) {
    const StoredTable& a = tables[i];
    const Keep a_keep = a.MayRepeat() ? chain.LastCopies(a) : Keep();
    const JoinColumns m = MatchColumns(a, *so_far);
    const std::vector<StoredColumn> columns = JoinedColumns(a, *so_far, m);
    const bool last = i + 1 == tables.size();
    std::unique_ptr<ResultWriter> writer;
    std::unique_ptr<StoredTable> next;
    RowConsumer emit;
    if (last) {
      writer = std::make_unique<ResultWriter>(out, columns);
      emit = [&](std::string_view row) { writer->Row(row); };
    } else {
      next = std::make_unique<StoredTable>("result", columns, budget.folder, budget.BufferBytes());
      emit = [&](std::string_view row) { next->AppendRow(row); };
    }
    const Side side_a{&a, &a_keep}, side_b{so_far, &so_far_keep};
    const uint64_t rows =
        m.a_keys.empty() ? chain.Cross(side_a, side_b, emit) : chain.Join(side_a, side_b, m, emit);
    if (observe) {
      std::vector<std::string_view> shared;
      for (size_t j : m.a_keys) shared.push_back(a.Columns()[j].name);
      observe({i, a.Rows(), so_far->Rows(), rows, shared});
    }
    if (last) break;
    next->Finish();
    joined = std::move(next);
    so_far = joined.get();
    so_far_keep.clear();
  }
}

}  // namespace tablajoin
