// Tables on disk: rows kept as records in a spill file, in row order.
//
// A record is a 4-byte payload length, an 8-byte key and the payload. In a
// table the key is the row's number and the payload its values, each a
// varint length and its bytes, in column order; a column shorter than the
// table gives empty values, as it does in memory. Rows are appended in
// batches from a Tabla and read back in order, one pass costing one
// sequential read of the file.
#ifndef TABLAJOIN_STORED_TABLE_H_
#define TABLAJOIN_STORED_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SpillFile.h"
#include "Tabla.h"

namespace tablajoin {

constexpr size_t kRecordHeader = 12;

// Appends one record to `out`. Throws std::length_error for a payload of
// 4 GiB or more.
void AppendRecord(std::string& out, uint64_t key, std::string_view payload);
// Appends `value` to a payload.
void AppendValue(std::string& payload, std::string_view value);
// The values of `payload`, in order, into `values` (cleared first).
void DecodeValues(std::string_view payload, std::vector<std::string_view>& values);
// Value `j` of `payload`, empty where it has fewer: the values before it are
// skipped, not decoded.
std::string_view NthValue(std::string_view payload, size_t j);

struct Record {
  uint64_t key;
  std::string_view payload;
};

// The records of [begin, end) of a spill file, in order.
class RecordReader {
 public:
  RecordReader(const SpillFile& file, uint64_t begin, uint64_t end, size_t buffer_bytes)
      : reader_(file, begin, end, buffer_bytes) {}
  // The next record, valid until the next call; false at the end.
  bool Next(Record& record);

 private:
  SpillReader reader_;
};

struct StoredColumn {
  std::string name, type_word;
};

class StoredTable {
 public:
  // An empty table in a spill file in `folder`, appended to through a
  // buffer of `buffer_bytes`.
  StoredTable(std::string name, std::vector<StoredColumn> columns, const std::string& folder,
              size_t buffer_bytes);

  // The columns of `t`, with no rows.
  static StoredTable Like(const Tabla& t, const std::string& folder, size_t buffer_bytes);
  // `t` whole, its rows readable.
  static StoredTable CopyOf(const Tabla& t, const std::string& folder, size_t buffer_bytes);

  // Appends the rows of `t`, whose columns are this table's, encoded on
  // the workers a window of rows at a time. Throws std::length_error at
  // kRowLimit rows, SpillError.
  void AppendRows(const Tabla& t);
  // Appends one row, a payload of as many values as there are columns, of
  // a table known to hold no repeated rows (a join's result).
  void AppendRow(std::string_view payload);
  // Makes the rows appended so far readable, and lets the buffer go.
  void Finish() { file_.FinishWriting(); }

  const std::string& Name() const { return name_; }
  const std::vector<StoredColumn>& Columns() const { return columns_; }
  uint64_t Rows() const { return rows_; }
  // The file's bytes: records, headers and all.
  uint64_t Bytes() const { return file_.Size(); }
  const SpillFile& File() const { return file_; }
  // False where some column's values only grow (an ascending id), which
  // proves that no two rows are the same.
  bool MayRepeat() const;
  // The file split into at most `parts` stretches [begin, end) of whole
  // records, in order, of about as many rows each: for passes that read a
  // table on several workers at once.
  std::vector<std::pair<uint64_t, uint64_t>> Stretches(size_t parts) const;

 private:
  // Every kMarkEvery-th row's record has its offset marked.
  static constexpr uint64_t kMarkEvery = 1024;
  // How a column has grown through the rows so far, and its last value.
  struct ColumnGrowth {
    Oszlop::Growth orders;
    std::string last;
  };
  // Throws std::length_error where `rows` more would reach kRowLimit.
  void CheckRoomFor(uint64_t rows) const;
  // Notes how each column grows through the rows of `t`, the next ones.
  void NoteGrowth(const Tabla& t);
  // Rows of a table as records, with where their marks fall.
  struct EncodedRows {
    size_t rows = 0;
    std::string bytes;
    std::vector<uint64_t> marks;  // offsets in `bytes`
  };
  // Rows [begin, end) of `t`: encoded in parts on the workers, then
  // appended in order. About window_bytes_ of records at a time, so that
  // the encoded copy stays a small share of the memory.
  void AppendWindow(const Tabla& t, size_t begin, size_t end);
  // Encodes rows [begin, end) of `t`, the first numbered `first_number`.
  void Encode(const Tabla& t, size_t begin, size_t end, uint64_t first_number,
              EncodedRows& out) const;
  // Appends `part`, the next rows in order.
  void Take(const EncodedRows& part);

  std::string name_;
  std::vector<StoredColumn> columns_;
  std::vector<ColumnGrowth> growth_;
  SpillFile file_;
  uint64_t rows_ = 0;
  size_t window_bytes_;
  std::vector<uint64_t> marks_;  // of rows 0, kMarkEvery, 2 * kMarkEvery, ...
  std::string scratch_;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_STORED_TABLE_H_
