#include "StreamedJoins.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

#include "Workers.h"

namespace tablajoin {

ResultWriter::ResultWriter(OutputSink& out, const std::vector<StoredColumn>& columns) : out_(out) {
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

// The rows of a stretch of B through the joins, into a sort of its own.
class StreamedJoins::Lane {
 public:
  Lane(const StreamedJoins& joins, size_t runs_memory, size_t buffer_bytes)
      : joins_(joins.joins_),
        runs_(std::make_unique<SortedRuns>(runs_memory, buffer_bytes, joins.disk_.Folder())),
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

StreamedJoins::StreamedJoins(const DiskJoin& disk, const std::vector<const StoredTable*>& tables,
                             StoredColumns columns)
    : disk_(disk) {
  // Where each value of B's row, and then of each join's, comes from.
  std::vector<Source> sources;
  for (uint32_t j = 0; j < columns.size(); ++j) sources.push_back({0, j});
  unsigned shift = 0;
  for (const StoredTable* a : tables) {
    const auto level = static_cast<uint32_t>(joins_.size() + 1);
    Join& join = joins_.emplace_back();
    join.a = a;
    join.keep = a->MayRepeat() ? disk.LastCopies(*a) : Keep();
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
    RecordReader reader(a->File(), 0, a->Bytes(), disk.Buffer());
    bool more = true;
    join.built = join.matcher->Fill(reader, {a, &join.keep}, SIZE_MAX, more);
  }
  result_sources_ = std::move(sources);
  columns_ = std::move(columns);
  lanes_.push_back(std::make_unique<Lane>(*this, disk.RunsMemory(), disk.Buffer()));
}

StreamedJoins::~StreamedJoins() = default;

void StreamedJoins::Row(std::string_view payload) { lanes_[0]->Row(payload); }

void StreamedJoins::RowsOf(const Side& b) {
  // Each lane has a file buffer to write its runs and, while it runs, one
  // to read B: together a quarter of the runs' memory at most, the buffers
  // shrinking to 64 KiB before there are fewer lanes than wanted.
  const size_t wanted = PartCount(b.table->Rows()), memory = disk_.RunsMemory();
  const size_t buffer =
      std::clamp(memory / (8 * wanted), std::min<size_t>(disk_.Buffer(), 64 << 10), disk_.Buffer());
  const auto stretches =
      b.table->Stretches(std::min(wanted, std::max<size_t>(1, memory / (8 * buffer))));
  if (disk_.Counts()) {
    disk_.Counts()->stretches = std::max(disk_.Counts()->stretches, stretches.size());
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
  if (s.level == 0) return ValueAt(b_values_[t], s.column);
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
      result_[j] = ValueAt(values_[sources_[j].level], sources_[j].column);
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
  const uint64_t chunk = disk_.Memory() / (32 * WorkerCount());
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

}  // namespace tablajoin
