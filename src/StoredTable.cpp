/*
 * Keeps a table's rows in a spill file as records whose key is the row's number and whose payload
 * is the row's values, each behind its length. Rows come one at a time through AppendRow or as a
 * whole table through AppendRows, which encodes a window of rows in parts on the workers and
 * appends the parts in order. Along the way marks_ gathers the offset of every kMarkEvery-th row,
 * from which Stretches cuts the file into pieces that can be read on their own. growth_ follows
 * the order of each column's values across tables, for MayRepeat.
 */
#include "StoredTable.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "Workers.h"

namespace tablajoin {

// The length goes first, in 4 bytes, then the key in 8, both in the machine's own byte order. A
// payload too long for the length throws before `out` is touched.
void AppendRecord(std::string& out, uint64_t key, std::string_view payload) {
  if (payload.size() > UINT32_MAX) throw std::length_error("a row is too long to spill");
  char header[kRecordHeader];
  const auto length = static_cast<uint32_t>(payload.size());
  std::memcpy(header, &length, 4);
  std::memcpy(header + 4, &key, 8);
  out.append(header, kRecordHeader);
  out.append(payload);
}

// The length is written 7 bits a byte, lowest first, the high bit set on all but the last: 300
// becomes 0xAC 0x02, which ReadLength takes as 44 + (2 << 7). Lengths below 128 take one byte.
void AppendValue(std::string& payload, std::string_view value) {
  size_t n = value.size();
  while (n >= 0x80) {
    payload.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  payload.push_back(static_cast<char>(n));
  payload.append(value);
}

namespace {

// The length of the value at `p`, and p past it.
size_t ReadLength(const char*& p) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    n |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

}  // namespace

// The views point into `payload` and last no longer than its bytes do.
void DecodeValues(std::string_view payload, std::vector<std::string_view>& values) {
  values.clear();
  const char* p = payload.data();
  const char* end = p + payload.size();
  while (p < end) {
    const size_t n = ReadLength(p);
    values.emplace_back(p, n);
    p += n;
  }
}

// Skips from length to length without looking at the values between. Past the last value the
// result is empty, just as for a value that is empty.
std::string_view NthValue(std::string_view payload, size_t j) {
  const char* p = payload.data();
  const char* end = p + payload.size();
  for (; p < end; --j) {
    const size_t n = ReadLength(p);
    if (j == 0) return std::string_view(p, n);
    p += n;
  }
  return {};
}

bool RecordReader::Next(Record& record) {
  const char* header;
  if (!reader_.Next(kRecordHeader, header)) return false;
  uint32_t length;
  std::memcpy(&length, header, 4);
  // The key is copied out before the payload is asked for, as that call may move or replace the
  // buffer `header` points into.
  std::memcpy(&record.key, header + 4, 8);
  const char* payload;
  if (length == 0) {
    record.payload = std::string_view();
    return true;
  }
  if (!reader_.Next(length, payload)) throw SpillError("", "spill file cut short");
  record.payload = std::string_view(payload, length);
  return true;
}

StoredTable::StoredTable(std::string name, std::vector<StoredColumn> columns,
                         const std::string& folder, size_t buffer_bytes)
    : name_(std::move(name)),
      columns_(std::move(columns)),
      growth_(columns_.size()),
      file_(folder, buffer_bytes),
      window_bytes_(8 * buffer_bytes) {}

StoredTable StoredTable::Like(const Tabla& t, const std::string& folder, size_t buffer_bytes) {
  std::vector<StoredColumn> columns;
  for (const Oszlop& column : t.oszlopok) {
    columns.push_back({std::string(column.Name()), std::string(column.TypeWord())});
  }
  return StoredTable(t.nev, std::move(columns), folder, buffer_bytes);
}

StoredTable StoredTable::CopyOf(const Tabla& t, const std::string& folder, size_t buffer_bytes) {
  StoredTable stored = Like(t, folder, buffer_bytes);
  stored.AppendRows(t);
  stored.Finish();
  return stored;
}

// Keeps the row count below kRowLimit; it is asked before rows are written, so a refused row
// leaves no bytes behind.
void StoredTable::CheckRoomFor(uint64_t rows) const {
  if (rows_ + rows >= kRowLimit) throw std::length_error("table '" + name_ + "' has too many rows");
}

void StoredTable::AppendRow(std::string_view payload) {
  CheckRoomFor(1);
  // Taken before the append, so the mark is where this row's record begins.
  if (rows_ % kMarkEvery == 0) marks_.push_back(file_.Size());
  scratch_.clear();
  AppendRecord(scratch_, rows_, payload);
  file_.Append(scratch_);
  ++rows_;
}

namespace {

// Value `r` of `column`, empty past its end.
std::string_view ValueOrEmpty(const Oszlop& column, size_t r) {
  return r < column.Rows() ? column.Value(r) : std::string_view();
}

// How the first `rows` values of `column` grow, empty ones past its end.
Oszlop::Growth GrowthOfRows(const Oszlop& column, size_t rows) {
  if (column.Rows() >= rows) return column.GrowthOf(rows);
  // An empty value follows nothing: a column shorter than two or more rows
  // does not grow.
  return rows > 1 ? Oszlop::Growth{false, false} : Oszlop::Growth{};
}

}  // namespace

// Must run before the rows of `t` are appended: rows_ then still tells whether a row came before
// them, whose values are in `last`. A column that has lost both orders is not looked at again.
void StoredTable::NoteGrowth(const Tabla& t) {
  const size_t rows = t.Rows();
  if (rows == 0) return;
  for (size_t j = 0; j < columns_.size(); ++j) {
    ColumnGrowth& g = growth_[j];
    if (!g.orders.Either()) continue;
    const Oszlop& column = t.oszlopok[j];
    if (rows_ > 0) g.orders.Follow(g.last, ValueOrEmpty(column, 0));
    if (g.orders.Either()) g.orders.Follow(GrowthOfRows(column, rows));
    // A copy, as the next table is compared with it when `t` may be gone.
    g.last.assign(ValueOrEmpty(column, rows - 1));
  }
}

void StoredTable::AppendRows(const Tabla& t) {
  NoteGrowth(t);
  const size_t rows = t.Rows();
  // An estimate of a row's bytes: the header, and for each column one length byte and its average
  // value. With a 12-byte header and two columns averaging 10 bytes, that is 12 + 11 + 11 = 34. A
  // window's encoded rows are held in memory together, so this bounds them; a row larger than the
  // window still goes, alone.
  size_t row_bytes = kRecordHeader;
  for (const Oszlop& column : t.oszlopok) {
    row_bytes += 1 + (column.Rows() ? column.ValueBytes() / column.Rows() : 0);
  }
  const size_t window = std::max<size_t>(1, window_bytes_ / row_bytes);
  for (size_t begin = 0; begin < rows; begin += window) {
    AppendWindow(t, begin, std::min(rows, begin + window));
  }
}

void StoredTable::AppendWindow(const Tabla& t, size_t begin, size_t end) {
  const size_t rows = end - begin;
  CheckRoomFor(rows);
  std::vector<EncodedRows> parts(std::min(rows, PartCount(rows * columns_.size())));
  RunTasks(parts.size(), [&](size_t p) {
    // Part p ends where part p + 1 begins, so no row is lost or doubled: 10 rows in 4 parts split
    // at 0, 2, 5, 7 and 10. Each row's number follows from its place, so the parts can be encoded
    // in any order.
    const size_t first = begin + rows * p / parts.size();
    Encode(t, first, begin + rows * (p + 1) / parts.size(), rows_ + (first - begin), parts[p]);
  });
  // In order, as the rows must lie in the file by number.
  for (const EncodedRows& part : parts) Take(part);
}

void StoredTable::Encode(const Tabla& t, size_t begin, size_t end, uint64_t first_number,
                         EncodedRows& out) const {
  out.rows = end - begin;
  std::string payload;
  for (size_t r = begin; r < end; ++r) {
    payload.clear();
    for (size_t j = 0; j < columns_.size(); ++j)
      AppendValue(payload, ValueOrEmpty(t.oszlopok[j], r));
    const uint64_t number = first_number + (r - begin);
    // By the row's number in the whole table, so marks fall on the same rows however these are
    // split. The offset counts from the start of this part; Take adds the file's size.
    if (number % kMarkEvery == 0) out.marks.push_back(out.bytes.size());
    AppendRecord(out.bytes, number, payload);
  }
}

void StoredTable::Take(const EncodedRows& part) {
  // Before the append, while Size() is still where this part will begin: a mark of 500 in a part
  // taken at 10000 becomes 10500.
  for (uint64_t mark : part.marks) marks_.push_back(file_.Size() + mark);
  file_.Append(part.bytes);
  rows_ += part.rows;
}

// One column still in order is enough to rule out two equal rows. True means only that no column
// settles it, as rows are not compared.
bool StoredTable::MayRepeat() const {
  if (rows_ < 2) return false;
  for (const ColumnGrowth& g : growth_) {
    if (g.orders.Either()) return false;
  }
  return true;
}

std::vector<std::pair<uint64_t, uint64_t>> StoredTable::Stretches(size_t parts) const {
  const size_t marks = marks_.size();
  // With no more parts than marks, no two parts start at the same mark. An empty table has no
  // marks and gives one stretch.
  parts = std::clamp<size_t>(parts, 1, std::max<size_t>(marks, 1));
  std::vector<std::pair<uint64_t, uint64_t>> stretches;
  for (size_t p = 0; p < parts; ++p) {
    // Boundaries are marks, so a stretch never starts inside a record: 10 marks in 4 parts start
    // at marks 0, 2, 5 and 7, and the last runs to the end of the file.
    const uint64_t begin = p == 0 ? 0 : marks_[marks * p / parts];
    const uint64_t end = p + 1 == parts ? Bytes() : marks_[marks * (p + 1) / parts];
    stretches.emplace_back(begin, end);
  }
  return stretches;
}

}  // namespace tablajoin
