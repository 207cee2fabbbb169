#include "StoredTable.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tablajoin {

void AppendRecord(std::string& out, uint64_t key, std::string_view payload) {
  if (payload.size() > UINT32_MAX) throw std::length_error("a row is too long to spill");
  char header[kRecordHeader];
  const auto length = static_cast<uint32_t>(payload.size());
  std::memcpy(header, &length, 4);
  std::memcpy(header + 4, &key, 8);
  out.append(header, kRecordHeader);
  out.append(payload);
}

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
      file_(folder, buffer_bytes) {}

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

void StoredTable::NoteGrowth(size_t column, std::string_view value) {
  Growth& g = growth_[column];
  if (!g.by_length && !g.by_bytes) return;
  if (rows_ > 0) {
    const std::string_view last = g.last;
    g.by_bytes = g.by_bytes && last < value;
    g.by_length = g.by_length &&
                  (last.size() < value.size() || (last.size() == value.size() && last < value));
  }
  g.last.assign(value);
}

void StoredTable::AppendRow(std::string_view payload) {
  if (rows_ + 1 >= kRowLimit) throw std::length_error("table '" + name_ + "' has too many rows");
  if (rows_ % kMarkEvery == 0) marks_.push_back(file_.Size());
  scratch_.clear();
  AppendRecord(scratch_, rows_, payload);
  file_.Append(scratch_);
  ++rows_;
}

void StoredTable::AppendRows(const Tabla& t) {
  const size_t rows = t.Rows(), columns = columns_.size();
  for (size_t r = 0; r < rows; ++r) {
    payload_.clear();
    for (size_t j = 0; j < columns; ++j) {
      const Oszlop& column = t.oszlopok[j];
      const std::string_view value = r < column.Rows() ? column.Value(r) : std::string_view();
      NoteGrowth(j, value);
      AppendValue(payload_, value);
    }
    AppendRow(payload_);
  }
}

bool StoredTable::MayRepeat() const {
  if (rows_ < 2) return false;
  for (const Growth& g : growth_) {
    if (g.by_length || g.by_bytes) return false;
  }
  return true;
}

std::vector<std::pair<uint64_t, uint64_t>> StoredTable::Stretches(size_t parts) const {
  const size_t marks = marks_.size();
  parts = std::clamp<size_t>(parts, 1, std::max<size_t>(marks, 1));
  std::vector<std::pair<uint64_t, uint64_t>> stretches;
  for (size_t p = 0; p < parts; ++p) {
    const uint64_t begin = p == 0 ? 0 : marks_[marks * p / parts];
    const uint64_t end = p + 1 == parts ? Bytes() : marks_[marks * (p + 1) / parts];
    stretches.emplace_back(begin, end);
  }
  return stretches;
}

}  // namespace tablajoin
