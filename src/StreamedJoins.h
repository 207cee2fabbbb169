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
// stretch's records first among equal keys. Each row of B is read once,
// and each row of the last join is one record, sorted once.
//
// Beside them, ResultWriter writes the block that ends the chain.
#ifndef TABLAJOIN_STREAMED_JOINS_H_
#define TABLAJOIN_STREAMED_JOINS_H_

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "DiskJoin.h"
#include "OutputSink.h"
#include "ViewWriter.h"

namespace tablajoin {

using ValuesConsumer = std::function<void(const std::vector<std::string_view>& values)>;

// Writes a result block, its columns in name order.
class ResultWriter {
 public:
  // Writes the block's definition: its name and its columns.
  ResultWriter(OutputSink& out, const std::vector<StoredColumn>& columns);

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

// Where rows go: as payloads, or, where `writer` is set, the rows being the
// result, as values straight to the writer (which spares each an encoding
// and a decoding), in chunks made at once where they may be.
struct RowSink {
  RowConsumer payload;
  ResultWriter* writer = nullptr;
};

class StreamedJoins {
 public:
  // The joins of `tables`, in turn, onto rows of B, whose columns are
  // `columns`. Each A shares a column with what it joins and they all fit
  // the disk join's slice together (Fits).
  StreamedJoins(const DiskJoin& disk, const std::vector<const StoredTable*>& tables,
                StoredColumns columns);
  ~StreamedJoins();

  // Whether `a` may join those taken so far, which take `slice` bytes of
  // the disk join's slice and `bits` of a key; both grow by a's share.
  static bool Fits(const DiskJoin& disk, const StoredTable& a, uint64_t& slice, unsigned& bits) {
    if (slice + DiskJoin::SliceBytes(a) > disk.Slice() || bits + RowBits(a) > 64) return false;
    slice += DiskJoin::SliceBytes(a);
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

  const StoredColumns& ResultColumns() const { return columns_; }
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

  const DiskJoin& disk_;
  std::vector<Join> joins_;  // join L is joins_[L - 1]
  std::vector<Source> result_sources_;
  StoredColumns columns_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_STREAMED_JOINS_H_
