#include "CsvReader.h"

#include <csv.h>

#include <algorithm>

namespace tablajoin {
namespace {

// libcsv trims spaces and tabs around unquoted fields unless told that
// nothing is a space; RFC 4180 keeps them.
int NothingIsSpace(unsigned char) { return 0; }

struct Collector {
  std::string& bytes;
  std::vector<size_t>& field_start;
  std::vector<size_t>& record_start;
  std::vector<size_t>& record_line;
  size_t line = 1;   // the line the parser is on
  int last_end = 0;  // the character that ended the last record
  bool in_record = false;

  void Field(const char* data, size_t n) {
    if (!in_record) Begin();
    bytes.append(data, n);
    field_start.push_back(bytes.size());
    // A quoted field may span lines; those lines count too.
    line += static_cast<size_t>(std::count(data, data + n, '\n'));
  }
  void Begin() {
    in_record = true;
    record_line.push_back(line);
  }
  void End(int c) {
    if (in_record) {
      record_start.push_back(field_start.size() - 1);
    } else if (!(c == '\n' && last_end == '\r')) {
      // A line with nothing on it: one empty field. The LF of a CRLF, seen
      // alone after the CR that ended its record, is no such line.
      if (c != -1) {
        Begin();
        field_start.push_back(bytes.size());
        record_start.push_back(field_start.size() - 1);
      }
    }
    in_record = false;
    if (c == '\n') ++line;
    last_end = c;
  }
};

void OnField(void* data, size_t n, void* collector) {
  static_cast<Collector*>(collector)->Field(static_cast<const char*>(data), n);
}
void OnRecordEnd(int c, void* collector) { static_cast<Collector*>(collector)->End(c); }

// The text without its byte-order mark and without the line breaks at its
// end: the last record ends with the text either way, and a line break
// after a quoted field's closing quote is not part of the field.
std::string_view Trimmed(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

CsvRecords ReadCsv(std::string_view text) {
  text = Trimmed(text);
  CsvRecords records;
  Collector collector{records.bytes_, records.field_start_, records.record_start_,
                      records.record_line_};
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_REPALL_NL) != 0) {
    throw std::bad_alloc();
  }
  csv_set_space_func(&parser, NothingIsSpace);
  const size_t parsed =
      csv_parse(&parser, text.data(), text.size(), OnField, OnRecordEnd, &collector);
  const bool failed = parsed < text.size() ||
                      csv_fini(&parser, OnField, OnRecordEnd, &collector) != 0 ||
                      csv_error(&parser) != CSV_SUCCESS;
  const int error = csv_error(&parser);
  csv_free(&parser);
  if (error == CSV_ENOMEM || error == CSV_ETOOBIG) throw std::bad_alloc();
  if (failed) {
    const size_t at = std::min(parsed, text.size());
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + at, '\n'));
    throw CsvError(line, parsed < text.size()
                             ? "a double quote stands inside an unquoted field, or after a "
                               "quoted one without a comma"
                             : "a quoted field is not closed");
  }
  return records;
}

}  // namespace tablajoin
