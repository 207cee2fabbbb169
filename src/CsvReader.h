// The reader of CSV text, as RFC 4180 has it: fields separated by commas,
// records by CRLF or LF; a field in double quotes may hold commas, line
// breaks and doubled quotes. A UTF-8 byte-order mark at the start is
// dropped, and so are empty lines at the very end; an empty line elsewhere
// is a record of one empty field. Spaces are data.
//
// The parsing itself is libcsv's (Debian's libcsv-dev), in strict mode; this
// keeps every field in one byte buffer with a list of boundaries, so that a
// million records cost a few allocations, and counts lines for messages.
// Time and memory are linear in the text.
#ifndef TABLAJOIN_CSV_READER_H_
#define TABLAJOIN_CSV_READER_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tablajoin {

// The UTF-8 byte-order mark, which the reader drops from the start of a text.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// CSV text that is not CSV, or that a step after the reading refuses.
// line() is the 1-based line at fault, or 0 where none can be named.
class CsvError : public std::runtime_error {
 public:
  CsvError(size_t line, const std::string& message) : std::runtime_error(message), line_(line) {}
  size_t line() const { return line_; }

 private:
  size_t line_;
};

class CsvRecords {
 public:
  size_t size() const { return record_start_.size() - 1; }
  size_t Fields(size_t record) const { return record_start_[record + 1] - record_start_[record]; }
  std::string_view Field(size_t record, size_t j) const {
    const size_t f = record_start_[record] + j;
    return std::string_view(bytes_).substr(field_start_[f], field_start_[f + 1] - field_start_[f]);
  }
  // The line the record starts on.
  size_t Line(size_t record) const { return record_line_[record]; }

 private:
  friend CsvRecords ReadCsv(std::string_view text);
  std::string bytes_;
  std::vector<size_t> field_start_{0};   // one more than there are fields
  std::vector<size_t> record_start_{0};  // the first field of each record, and the end
  std::vector<size_t> record_line_;
};

// The records of `text`, the header row first. Throws CsvError where the
// text breaks the quoting rules.
CsvRecords ReadCsv(std::string_view text);

}  // namespace tablajoin

#endif  // TABLAJOIN_CSV_READER_H_
