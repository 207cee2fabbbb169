/*
 * Turns stored tables into joined, crossed or plain row streams by rereading spill files rather
 * than holding whole tables. LastCopies yields a bitmap that callers can pass back in a Side, and
 * MatchColumns yields the column pairs Join needs. Join optionally splits both tables, then
 * JoinPart fills a Matcher from the build side and probes it with the other. Matches collect in a
 * SortedRuns shared by all parts, and are handed out only after the last one is in. Row numbers
 * travel as record keys throughout, and the final order rests on them.
 */
#include "DiskJoin.h"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tablajoin {

// The file is borrowed and must outlive the stretch; the offsets are in bytes and have to fall
// between records.
struct Stretch {
  const SpillFile* file;
  uint64_t begin, end;
  uint64_t Bytes() const { return end - begin; }
};

namespace {

Stretch Whole(const StoredTable& t) { return {&t.File(), 0, t.Bytes()}; }
Stretch All(const SpillFile& f) { return {&f, 0, f.Size()}; }

struct ViewHash {
  size_t operator()(std::string_view s) const { return HashBytes(s); }
};

}  // namespace

// With 16 MiB this gives 256 KiB; from 64 MiB up it stays at 1 MiB, and below 256 KiB at 4 KiB.
size_t SpillBudget::BufferBytes() const {
  return std::clamp<size_t>(memory / 64, size_t{4} << 10, size_t{1} << 20);
}

// A row too short to have a column encodes an empty value there, so it agrees with a row that
// holds an empty value in that column.
void EncodeColumns(const std::vector<std::string_view>& values, const std::vector<size_t>& columns,
                   std::string& out) {
  out.clear();
  for (size_t j : columns) AppendValue(out, ValueAt(values, j));
}

JoinColumns MatchColumns(const StoredColumns& a, const StoredColumns& b) {
  JoinColumns m;
  std::unordered_map<std::string_view, size_t> b_columns;
  // Going backwards lets the first of several equal names overwrite the later ones. For A (id,
  // name) and B (name, id, id, city), a_keys is {0, 1}, b_keys {1, 0} and b_rest {3}: B's second
  // id is neither compared nor output.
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

std::vector<std::string_view> SharedNames(const StoredTable& a, const JoinColumns& m) {
  std::vector<std::string_view> shared;
  for (size_t j : m.a_keys) shared.push_back(a.Columns()[j].name);
  return shared;
}

// The order must mirror the result payloads, which are A's payload followed by B's values at
// b_rest in the same sequence.
StoredColumns JoinedColumns(const StoredColumns& a, const StoredColumns& b, const JoinColumns& m) {
  StoredColumns columns = a;
  for (size_t k : m.b_rest) columns.push_back(b[k]);
  return columns;
}

// Copies the kept records into `parts` files, each keeping the order of the source and the
// original row numbers. Dropped rows are gone from the parts, so readers of them need no Keep.
// part_of must return less than `parts`, and each open file has a buffer, which is why max_parts_
// is tied to the memory.
std::vector<std::unique_ptr<SpillFile>> DiskJoin::Split(const Stretch& from, const Side& side,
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
void DiskJoin::MarkLastCopies(const Stretch& s, Keep& keep) const {
  std::string arena;
  arena.reserve(s.Bytes());  // never moves: the set's keys point into it
  std::unordered_map<std::string_view, uint64_t, ViewHash> last;
  RecordReader reader(*s.file, s.begin, s.end, buffer_);
  Record r;
  while (reader.Next(r)) {
    auto found = last.find(r.payload);
    if (found != last.end()) {
      // Records come in ascending row order, so overwriting leaves the highest number: of equal
      // rows 3, 7 and 9 only 9 gets marked. The bytes stay those of the first copy, already in the
      // arena.
      found->second = r.key;
      continue;
    }
    const size_t at = arena.size();
    arena.append(r.payload);
    last.emplace(std::string_view(arena.data() + at, r.payload.size()), r.key);
  }
  for (const auto& [payload, row] : last) keep[row] = true;
}

Keep DiskJoin::LastCopies(const StoredTable& t) const {
  Keep keep(t.Rows(), false);
  // The set costs about as much again as the rows it holds.
  const size_t parts = PartsFor(t.Bytes(), budget_.memory / 4);
  if (parts == 1) {
    MarkLastCopies(Whole(t), keep);
    return keep;
  }
  const Keep all;
  // The extra hash argument differs from the plain HashBytes call of the set inside a part; with
  // the same hash, all rows of a part would share a remainder there.
  const auto files = Split(Whole(t), {&t, &all}, parts, [&](std::string_view payload) {
    return static_cast<size_t>(HashBytes(payload, 1) % parts);
  });
  for (const auto& f : files) MarkLastCopies(All(*f), keep);
  return keep;
}

bool Matcher::Fill(RecordReader& reader, const Side& side, size_t slice, bool& more) {
  const std::vector<size_t>& keys = build_a_ ? m_.a_keys : m_.b_keys;
  Record r;
  size_t held = 0;
  // The size is tested before the read, so the last row may overshoot the slice, and a full slice
  // leaves `more` true even if the side has just ended. The next Fill then finds no row and
  // returns false.
  while (held < slice && (more = reader.Next(r))) {
    if (!side.Kept(r.key)) continue;
    DecodeValues(r.payload, values_);
    EncodeColumns(values_, keys, key_);
    Share(build_a_, r.payload, values_, mine_);
    // The offsets are the arenas' sizes before this row's bytes go in, so the appends must follow.
    // The row number is narrowed to 32 bits, as the sort key also requires.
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
  // Built only once the slice is complete, because the set is sized by the number of rows.
  set_ = std::make_unique<RowSet>(rows_.size());
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    const std::string_view k = KeyOf(i);
    const uint64_t word = rows_[i].key_word;
    const uint32_t first = set_->FindOrInsert(
        HashBytes(k), i, [&](uint32_t member) { return SameKey(member, k, word); });
    if (first == i) {
      rows_[i].last = i;
    } else {
      // The first row remembers the tail, so appending needs no walk along the chain. If rows 0, 3
      // and 5 share a key, 0 points to 3, 3 to 5, and the last of row 0 becomes 5.
      rows_[rows_[first].last].next = i;
      rows_[first].last = i;
    }
  }
}

// Three passes over the batch: hash each key and start loading its slot;
// start loading the row the slot names; then search and match.
void Matcher::Flush(bool slim, SortedRuns& runs) {
  // Only the first batched_ entries are live; a short final batch leaves old ones behind them.
  const std::span<Probed> batch(batch_.data(), batched_);
  for (Probed& p : batch) {
    // Views are taken only now, since batch_payloads_ could move while Probe was appending; the
    // stored offsets survive that.
    DecodeValues(std::string_view(batch_payloads_).substr(p.offset, p.length), p.values);
    EncodeColumns(p.values, build_a_ ? m_.b_keys : m_.a_keys, p.key);
    p.hash = HashBytes(p.key);
    Prefetch(p.hash);
  }
  for (const Probed& p : batch) PrefetchRow(p.hash);
  for (const Probed& p : batch) Match(p, slim, runs);
  // Cleared last, because the decoded values and payloads that Match uses point into
  // batch_payloads_.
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
    // Whichever side was built, A's row goes in the high 32 bits and B's in the low, so sorting by
    // number sorts by A row, then B row: (2, 5) falls after (2, 4) and before (3, 0).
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
  // Indexed by row number in the whole build table, at 4 bytes a row, including rows that were not
  // kept.
  const std::vector<uint32_t> row_index = RowIndex(build_rows);
  std::string result;
  runs.Drain([&](uint64_t xy, std::string_view probed) {
    // Recovers the build row from its half of the key. Only rows held in this matcher produced
    // matches, so the lookup finds an entry.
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
bool DiskJoin::JoinPart(const Stretch& a, const Side& a_side, const Stretch& b, const Side& b_side,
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
    // Slim records lack the build row's share, which is lost with this matcher at the end of the
    // loop body. They are therefore used only if no other slice follows and the runs can be
    // drained right here.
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

uint64_t DiskJoin::Join(const Side& a, const Side& b, const JoinColumns& m,
                        const RowConsumer& emit) const {
  const bool build_a = a.table->Bytes() <= b.table->Bytes();
  SortedRuns runs(runs_memory_, buffer_, budget_.folder);
  // A million rows in 30 MB count as 86 MB with 56 bytes of overhead each; a 20 MB slice then
  // gives 86 / 20 + 1 = 5 parts, unless max_parts_ is lower.
  const size_t parts = PartsFor(SliceBytes(build_a ? *a.table : *b.table), slice_);
  bool drained = false;
  if (parts == 1) {
    drained = JoinPart(Whole(*a.table), a, Whole(*b.table), b, m, build_a, runs, &emit);
  } else {
    std::vector<std::string_view> values;
    std::string key;
    auto part_by = [&](const std::vector<size_t>& keys) {
      // The keys are copied because the returned function outlives the call to part_by; values,
      // key and parts belong to the enclosing block. Both sides hash the same encoded key, so
      // matching rows land in parts of the same number.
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
      // No emit is passed: a part holds rows from all over the table, so nothing can go out in
      // order until every part has added its matches.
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

uint64_t DiskJoin::Cross(const Side& a, const Side& b, const RowConsumer& emit) const {
  std::string arena, result;
  // Offsets rather than views, as the arena may move while it grows.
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
    // Counted and checked row by row before emitting, so rows ahead of a failed check have already
    // gone out, unlike in Join, which checks the total first.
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

uint64_t DiskJoin::Rows(const Side& t, const RowConsumer& emit) const {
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

}  // namespace tablajoin
