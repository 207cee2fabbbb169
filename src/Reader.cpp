#include "Reader.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "Halves.h"
#include "LineScan.h"

namespace tablajoin {
namespace {

constexpr size_t npos = std::string_view::npos;

// Hands out the lines of a text one at a time, without their line feeds. A
// final line feed ends the last line; it does not start another.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  bool Next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    const char* begin = text_.data() + pos_;
    size_t left = text_.size() - pos_;
    const char* lf = static_cast<const char*>(std::memchr(begin, '\n', left));
    size_t length = lf ? static_cast<size_t>(lf - begin) : left;
    line = std::string_view(begin, length);
    pos_ += lf ? length + 1 : length;
    ++line_number_;
    return true;
  }
  // What is left after the line last handed out.
  std::string_view Rest() const { return text_.substr(pos_); }
  // The 1-based number of the line last handed out.
  size_t LineNumber() const { return line_number_; }
  // Skips the `lines` whole lines in the next `bytes` bytes.
  void Skip(size_t bytes, size_t lines) {
    pos_ += bytes;
    line_number_ += lines;
  }
  // Continues after the line feed at `lf`, which ends line `line_number`.
  void JumpTo(size_t lf, size_t line_number) {
    pos_ = lf + 1;
    line_number_ = line_number;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_number_ = 0;
};

// Places the reader on the line after the one that follows the header's ")".
void SkipHeader(std::string_view text, LineReader& lines) {
  size_t open = text.find('(');
  size_t close = open == npos ? npos : text.find(')', open);
  if (close == npos) throw ParseError(0, "no header: no '(' followed by ')'");
  size_t line_number =
      1 + static_cast<size_t>(std::count(text.begin(), text.begin() + close, '\n'));
  size_t lf = text.find('\n', close);
  if (lf == npos) throw ParseError(0, "no table block");
  lines.JumpTo(lf, line_number);
  std::string_view skipped;
  if (!lines.Next(skipped)) throw ParseError(0, "no table block");
}

// The ")" that closes a definition line: the first one after "(" that follows
// a "t" or a ")", as in "int)" or "varchar(20))"; failing that, the last one.
size_t DefinitionEnd(std::string_view line, size_t open) {
  for (size_t p = line.find(')', open + 1); p != npos; p = line.find(')', p + 1)) {
    if (line[p - 1] == 't' || line[p - 1] == ')') return p;
  }
  size_t last = line.rfind(')');
  return last != npos && last > open ? last : npos;
}

Tabla ParseDefinition(std::string_view line, size_t line_number) {
  size_t open = line.find('(');
  if (open == npos) throw ParseError(line_number, "definition line has no '('");
  size_t e = DefinitionEnd(line, open);
  if (e == npos) throw ParseError(line_number, "definition line has no ')' after its '('");
  Tabla t{std::string(line.substr(0, open))};
  std::unordered_set<std::string_view> names;
  size_t p = open + 1;
  while (true) {
    size_t blank = line.find(' ', p);
    if (blank == npos) throw ParseError(line_number, "column name has no blank after it");
    std::string_view name = line.substr(p, blank - p);
    if (!names.insert(name).second) {
      throw ParseError(line_number, "column '" + std::string(name) + "' is defined twice");
    }
    p = blank + 1;
    size_t type_end = p < e ? std::min(line.find(',', p), e) : p;
    t.Beszur(name, line.substr(p, type_end - p));
    p = type_end + 1;
    if (p >= e) return t;
    if (line[p] == ' ') ++p;
  }
}

// Reads row line `line_number` into `t`, after `rows_before` rows that some other
// table holds for the same block.
void ParseRow(Tabla& t, std::string_view line, size_t line_number, size_t rows_before) {
  const size_t n = line.size(), columns = t.oszlopok.size();
  size_t p = 0;
  for (size_t j = 0; j < columns; ++j) {
    if (p > n) throw ParseError(line_number, "row has fewer values than its table has columns");
    if (p < n && line[p] == '\'') {
      size_t close = line.find('\'', p + 1);
      if (close == npos) throw ParseError(line_number, "quoted value is not closed");
      t.oszlopok[j].push_back(line.substr(p + 1, close - p - 1));
      p = close + 1;
      if (j + 1 == columns) break;
      if (p < n && line[p] != ',') {
        throw ParseError(line_number, "closing quote is not followed by ','");
      }
    } else {
      size_t comma = line.find(',', p);
      if (comma == npos) comma = n;
      t.oszlopok[j].push_back(line.substr(p, comma - p));
      p = comma;
    }
    ++p;
  }
  if (rows_before + t.Rows() >= kRowLimit) {
    throw std::length_error("table '" + t.nev + "' has too many rows");
  }
}

// The row lines of the block that starts at `lines`, each with its line
// feed: up to the empty line that ends the block, or to the end of the
// input. The first line is a row line even when empty.
std::string_view BlockRows(std::string_view lines) {
  size_t first_end = lines.find('\n');
  size_t end = first_end == npos ? npos : FindEmptyLine(lines, first_end);
  return lines.substr(0, end == npos ? lines.size() : end + 1);
}

// Sizes the columns of `t` for `lines` rows in `bytes` bytes of text, so
// that they fill without reallocating: copying every column a few times as
// it grows would cost more than the count.
void ReserveColumns(Tabla& t, size_t lines, size_t bytes) {
  for (Oszlop& column : t.oszlopok) column.reserve(lines, bytes / t.oszlopok.size());
}

// Reads every line of `block` into `t`; the first is line `first_line`,
// and `rows_before` rows of the block come before it.
void ParseRows(Tabla& t, std::string_view block, size_t first_line, size_t rows_before) {
  LineReader lines(block);
  std::string_view line;
  while (lines.Next(line)) ParseRow(t, line, first_line + lines.LineNumber() - 1, rows_before);
}

// Below this many bytes a block is read by one thread.
constexpr size_t kParallelBlockBytes = size_t{1} << 20;

// Reads the block's rows into `t` in two halves split at a line, the second
// into a table of its own that is then appended. A fault in the first half
// comes first in the input, so it wins over one in the second. Returns the
// block's lines.
size_t ParseBlock(Tabla& t, std::string_view block, size_t first_line) {
  const size_t middle = block.find('\n', block.size() / 2);
  const std::string_view first = block.substr(0, middle == npos ? npos : middle + 1);
  const std::string_view second = block.substr(first.size());
  const size_t first_lines = CountLineFeeds(first), second_lines = CountLineFeeds(second);
  Tabla continuation = t;
  ReserveColumns(t, first_lines + second_lines + 1, block.size());
  ReserveColumns(continuation, second_lines + 1, second.size());
  RunHalves(block.size() >= kParallelBlockBytes, [&](int half) {
    if (half == 0) ParseRows(t, first, first_line, 0);
    if (half == 1) ParseRows(continuation, second, first_line + first_lines, first_lines);
  });
  for (size_t j = 0; j < t.oszlopok.size(); ++j) t.oszlopok[j].Append(continuation.oszlopok[j]);
  const bool unterminated = !block.empty() && block.back() != '\n';  // the input's last line
  return first_lines + second_lines + (unterminated ? 1 : 0);
}

}  // namespace

std::vector<Tabla> ReadTables(std::string_view input) {
  LineReader lines(input);
  SkipHeader(input, lines);
  std::vector<Tabla> tables;
  std::string_view line;
  while (lines.Next(line)) {
    if (line.empty()) continue;
    Tabla t = ParseDefinition(line, lines.LineNumber());
    const std::string_view block = BlockRows(lines.Rest());
    lines.Skip(block.size(), ParseBlock(t, block, lines.LineNumber() + 1));
    tables.push_back(std::move(t));
  }
  if (tables.empty()) throw ParseError(0, "no table block");
  return tables;
}

size_t DropCarriageReturns(char* text, size_t length) {
  size_t cr = std::string_view(text, length).find("\r\n");
  if (cr == npos) return length;
  size_t out = cr;
  for (size_t p = cr; p < length; ++p) {
    if (text[p] == '\r' && p + 1 < length && text[p + 1] == '\n') continue;
    text[out++] = text[p];
  }
  return out;
}

}  // namespace tablajoin
