#include "Reader.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_set>

#include "LineScan.h"
#include "Workers.h"

namespace tablajoin {
namespace {

constexpr size_t npos = std::string_view::npos;

constexpr const char* kExtraValues =
    "row has more values than its table has columns; the rest of the line is ignored";
constexpr const char* kBlankBeforeQuote =
    "a value begins with a blank and holds a quote, so it is read bare, blank and quotes "
    "included (a quoted value follows its ',' directly)";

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

// Places the reader on the line after the one that follows the header's ")",
// and returns that skipped line.
std::string_view SkipHeader(std::string_view text, LineReader& lines) {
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
  return skipped;
}

// Whether `line` reads like a definition line, name(column type, ...): a
// name without commas or quotes, a "(", a blank after it and a ")" at the end.
bool LooksLikeDefinition(std::string_view line) {
  const size_t open = line.find('(');
  if (open == npos || open == 0 || line.back() != ')') return false;
  return line.substr(0, open).find_first_of(",'") == npos && line.find(' ', open) != npos;
}

// The likely mistakes of one kind in one table: the first, and a count.
struct WarningTally {
  size_t first_line = 0;
  size_t count = 0;
  std::string message;

  void Note(size_t line, std::string_view what) {
    if (count++ == 0) {
      first_line = line;
      message = what;
    }
  }
  // This tally followed by `later`, which counts lines further down.
  void Merge(const WarningTally& later) {
    if (later.count == 0) return;
    if (count == 0)
      *this = later;
    else
      count += later.count;
  }
  void AddTo(std::vector<ReadWarning>& warnings, const std::string& table) const {
    if (count) warnings.push_back(ReadWarning{first_line, count - 1, table, message});
  }
};

// The mistakes that row lines can hold, per table.
struct RowTallies {
  WarningTally extra_values, blank_before_quote;

  void Merge(const RowTallies& later) {
    extra_values.Merge(later.extra_values);
    blank_before_quote.Merge(later.blank_before_quote);
  }
};

// The ")" that closes a definition line: the first one after "(" that follows
// a "t" or a ")", as in "int)" or "varchar(20))"; failing that, the last one.
size_t DefinitionEnd(std::string_view line, size_t open) {
  for (size_t p = line.find(')', open + 1); p != npos; p = line.find(')', p + 1)) {
    if (line[p - 1] == 't' || line[p - 1] == ')') return p;
  }
  size_t last = line.rfind(')');
  return last != npos && last > open ? last : npos;
}

// Reads definition line `line_number`; `hint` follows the message where
// the line has no "(" at all, the likely cause of which the caller knows.
// Type words with a blank go to `blank_type_words`.
Tabla ParseDefinition(std::string_view line, size_t line_number, std::string_view hint,
                      WarningTally& blank_type_words) {
  size_t open = line.find('(');
  if (open == npos) {
    throw ParseError(line_number, "definition line has no '('" + std::string(hint));
  }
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
    const std::string_view type_word = line.substr(p, type_end - p);
    if (type_word.find(' ') != npos) {
      blank_type_words.Note(line_number, "column '" + std::string(name) + "' has the type word '" +
                                             std::string(type_word) +
                                             "', which holds a blank (a ',' missing?)");
    }
    t.Beszur(name, type_word);
    p = type_end + 1;
    if (p >= e) return t;
    if (line[p] == ' ') ++p;
  }
}

[[noreturn]] void TooFewValues(std::string_view line, size_t line_number) {
  std::string message = "row has fewer values than its table has columns";
  if (LooksLikeDefinition(line)) message += " (a table ends only at an empty line)";
  throw ParseError(line_number, message);
}

// Reads row line `line_number` into `t`, after `rows_before` rows that some
// other table holds for the same block; likely mistakes go to `tallies`.
void ParseRow(Tabla& t, std::string_view line, size_t line_number, size_t rows_before,
              RowTallies& tallies) {
  const size_t n = line.size(), columns = t.oszlopok.size();
  size_t p = 0;
  for (size_t j = 0; j < columns; ++j) {
    if (p > n) TooFewValues(line, line_number);
    const bool last = j + 1 == columns;
    if (p < n && line[p] == '\'') {
      size_t close = line.find('\'', p + 1);
      if (close == npos) throw ParseError(line_number, "quoted value is not closed");
      t.oszlopok[j].push_back(line.substr(p + 1, close - p - 1));
      p = close + 1;
      if (last) {
        if (p < n) tallies.extra_values.Note(line_number, kExtraValues);
        break;
      }
      if (p < n && line[p] != ',') {
        throw ParseError(line_number, "closing quote is not followed by ','");
      }
    } else {
      size_t comma = line.find(',', p);
      if (comma == npos) comma = n;
      // ", 'x'" makes a bare value of a blank and a quoted one.
      if (p < n && line[p] == ' ' && line.substr(p, comma - p).find('\'') != npos) {
        tallies.blank_before_quote.Note(line_number, kBlankBeforeQuote);
      }
      if (last && comma < n) tallies.extra_values.Note(line_number, kExtraValues);
      t.oszlopok[j].push_back(line.substr(p, comma - p));
      p = comma;
    }
    ++p;
  }
  if (rows_before + t.Rows() >= kRowLimit) {
    throw std::length_error("table '" + t.nev + "' has too many rows");
  }
}

// Sizes the columns of `t` for `lines` rows in `bytes` bytes of text, so
// that they fill without reallocating: copying every column a few times as
// it grows would cost more than the count.
void ReserveColumns(Tabla& t, size_t lines, size_t bytes) {
  for (Oszlop& column : t.oszlopok) column.reserve(lines, bytes / t.oszlopok.size());
}

// Reads every line of `block` into `t`; the first is line `first_line`,
// and `rows_before` rows of the block come before it.
void ParseRows(Tabla& t, std::string_view block, size_t first_line, size_t rows_before,
               RowTallies& tallies) {
  LineReader lines(block);
  std::string_view line;
  while (lines.Next(line)) {
    ParseRow(t, line, first_line + lines.LineNumber() - 1, rows_before, tallies);
  }
}

// Appends the columns of `parts` to those of `t`, in order. Each part's
// values are copied to their place as a task of their own, so that one
// column that holds most of the bytes does not keep one worker busy while
// the others wait; a column whose parts are laid out differently (one with
// a value too long for the slots the others use) is appended part by part.
// Unless the block goes on, each part's column is let go as soon as it is
// copied, so the block is held about once, not twice.
void AppendParts(Tabla& t, std::vector<Tabla>& parts, bool block_goes_on) {
  const size_t columns = t.oszlopok.size();
  auto release = [&](Oszlop& part) {
    if (block_goes_on) {
      part.ClearValues();
    } else {
      part = Oszlop("", "");
    }
  };
  std::vector<std::vector<Oszlop::Placement>> at(columns);
  std::vector<char> placed(columns, 0);
  RunTasks(columns, [&](size_t j) {
    std::vector<const Oszlop*> of_column;
    of_column.reserve(parts.size());
    for (const Tabla& part : parts) of_column.push_back(&part.oszlopok[j]);
    placed[j] = t.oszlopok[j].Place(of_column, at[j]) ? 1 : 0;
    if (placed[j]) return;
    for (Tabla& part : parts) {
      t.oszlopok[j].Append(part.oszlopok[j]);
      release(part.oszlopok[j]);
    }
  });
  // Part by part, so that the workers fill different columns at once: the
  // parts of one column share huge pages, whose first touch (and zeroing)
  // one worker would wait out while another makes it.
  RunTasks(columns * parts.size(), [&](size_t task) {
    const size_t j = task % columns, p = task / columns;
    if (!placed[j]) return;
    t.oszlopok[j].CopyIn(at[j][p], parts[p].oszlopok[j]);
    release(parts[p].oszlopok[j]);
  });
}

// A guess at a row's bytes, to split blocks as passes over rows split.
constexpr size_t kBytesPerRow = 32;

// Reads the block's rows into `t` in parts split at lines, each part but
// the first into a table of its own in `later` that is then appended. A
// fault in an earlier part comes first in the input, so it wins over one in
// a later part, and so do its warnings. Where the block goes on in the next
// piece of the input, the part tables keep their memory for it. Returns the
// block's lines.
size_t ParseBlock(Tabla& t, std::string_view block, size_t first_line, RowTallies& tallies,
                  std::vector<Tabla>& later, bool block_goes_on) {
  const size_t parts = PartCount(block.size() / kBytesPerRow);
  std::vector<size_t> bound(parts + 1, block.size());
  bound[0] = 0;
  for (size_t p = 1; p < parts; ++p) {
    const size_t lf = block.find('\n', std::max(bound[p - 1], block.size() * p / parts));
    bound[p] = lf == npos ? block.size() : lf + 1;
  }
  auto piece = [&](size_t p) { return block.substr(bound[p], bound[p + 1] - bound[p]); };
  std::vector<size_t> lines_before(parts + 1, 0);
  RunTasks(parts, [&](size_t p) { lines_before[p + 1] = CountLineFeeds(piece(p)); });
  std::partial_sum(lines_before.begin(), lines_before.end(), lines_before.begin());
  // Rows already in t (a block read in pieces) count towards the limit.
  const size_t rows_before = t.Rows();
  // Tables for the later parts, kept from piece to piece of a block: each
  // piece then parses into memory already mapped.
  while (later.size() > parts - 1) later.pop_back();
  while (later.size() < parts - 1) later.push_back(WithoutRows(t));
  // The whole block: the later parts are appended to t.
  ReserveColumns(t, lines_before[parts] + 1, block.size());
  std::vector<RowTallies> part_tallies(parts);
  RunTasks(parts, [&](size_t p) {
    Tabla& into = p == 0 ? t : later[p - 1];
    if (p > 0) ReserveColumns(into, lines_before[p + 1] - lines_before[p] + 1, piece(p).size());
    ParseRows(into, piece(p), first_line + lines_before[p], p ? rows_before + lines_before[p] : 0,
              part_tallies[p]);
  });
  for (const RowTallies& part : part_tallies) tallies.Merge(part);
  AppendParts(t, later, block_goes_on);
  const bool unterminated = !block.empty() && block.back() != '\n';  // the input's last line
  return lines_before[parts] + (unterminated ? 1 : 0);
}

}  // namespace

struct TableReader::TableTallies {
  WarningTally blank_type_words, definition_as_row;
  RowTallies rows;
};

TableReader::TableReader(std::vector<ReadWarning>* warnings) : warnings_(warnings) {}
TableReader::~TableReader() = default;

void TableReader::Feed(std::string_view text) {
  if (state_ != State::kHeader) return ReadBody(text);
  if (header_text_.empty() && ReadHeader(text, false)) return;
  // The header goes on in the next piece: what came so far is kept.
  header_text_.append(text);
  if (ReadHeader(header_text_, false)) std::string().swap(header_text_);
}

// Reads the header at the start of `text` and the rest of `text` after it;
// false, with nothing read, where the header's two lines are not both in
// `text` and more may come.
bool TableReader::ReadHeader(std::string_view text, bool at_end) {
  if (!at_end) {
    const size_t open = text.find('(');
    const size_t close = open == npos ? npos : text.find(')', open);
    const size_t lf = close == npos ? npos : text.find('\n', close);
    if (lf == npos || text.find('\n', lf + 1) == npos) return false;
  }
  LineReader lines(text);
  header_missing_ = !SkipHeader(text, lines).empty();
  if (header_missing_) {
    found_.push_back({lines.LineNumber(), 0, "",
                      "the line after the header is skipped, yet it is not empty "
                      "(is the header line missing?)"});
  }
  line_ = lines.LineNumber();
  state_ = State::kBetween;
  ReadBody(lines.Rest());
  return true;
}

void TableReader::OpenTable(std::string_view definition) {
  const char* hint = !tables_.empty() ? " (an empty line ends a table)"
                     : header_missing_
                         ? " (the first two lines are the header: is the header line missing?)"
                         : "";
  tallies_ = std::make_unique<TableTallies>();
  part_tables_.clear();
  tables_.push_back(ParseDefinition(definition, line_, hint, tallies_->blank_type_words));
  state_ = State::kFirstRow;
}

void TableReader::CloseTable() {
  const std::string& name = tables_.back().nev;
  for (const WarningTally* tally :
       {&tallies_->blank_type_words, &tallies_->definition_as_row, &tallies_->rows.extra_values,
        &tallies_->rows.blank_before_quote}) {
    tally->AddTo(found_, name);
  }
  part_tables_.clear();  // their memory goes back as soon as the table is whole
  state_ = State::kBetween;
}

// An empty first row, then what looks like the next table: the empty line
// was taken for the end of a table that had no rows. `second` is the line
// after that empty row.
void TableReader::CheckSecondRow(std::string_view second) {
  if (!LooksLikeDefinition(second)) return;
  const std::string& name = tables_.back().nev;
  tallies_->definition_as_row.Note(line_ + 1, "row of '" + name +
                                                  "' reads like a definition line: the line "
                                                  "after a definition line is a row even when "
                                                  "empty, so '" +
                                                  name + "' goes on");
}

void TableReader::ReadBody(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (state_ == State::kBetween) {
      if (text[pos] == '\n') {
        ++pos;
        ++line_;
        continue;
      }
      const size_t lf = text.find('\n', pos);
      const size_t end = lf == npos ? text.size() : lf;
      ++line_;
      OpenTable(text.substr(pos, end - pos));
      pos = lf == npos ? text.size() : lf + 1;
      continue;
    }
    const std::string_view rest = text.substr(pos);
    const bool first_row = state_ == State::kFirstRow;
    // The first line after a definition line is a row even when empty; a
    // later empty line ends the block.
    size_t end = 0;
    bool closes = !first_row && rest[0] == '\n';
    if (!closes) {
      const size_t first_end = rest.find('\n');
      const size_t empty = first_end == npos ? npos : FindEmptyLine(rest, first_end);
      closes = empty != npos;
      end = closes ? empty + 1 : rest.size();
    }
    if (check_second_row_ && rest[0] != '\n') CheckSecondRow(rest.substr(0, rest.find('\n')));
    check_second_row_ = false;
    if (first_row && rest[0] == '\n') {
      if (end > 1) {
        ++line_;
        CheckSecondRow(rest.substr(1, rest.find('\n', 1) - 1));
        --line_;
      } else if (!closes) {
        check_second_row_ = true;  // the next piece starts with it
      }
    }
    if (end > 0) {
      line_ += ParseBlock(tables_.back(), rest.substr(0, end), line_ + 1, tallies_->rows,
                          part_tables_, !closes);
    }
    state_ = State::kRows;
    pos += end;
    if (closes) {
      ++pos;
      ++line_;
      CloseTable();
    }
  }
}

void TableReader::Finish() {
  if (state_ == State::kHeader) ReadHeader(header_text_, true);
  if (state_ != State::kBetween) CloseTable();
  if (tables_.empty()) throw ParseError(0, "no table block");
  if (warnings_) {
    std::stable_sort(found_.begin(), found_.end(),
                     [](const ReadWarning& x, const ReadWarning& y) { return x.line < y.line; });
    warnings_->insert(warnings_->end(), found_.begin(), found_.end());
  }
}

std::vector<Tabla> ReadTables(std::string_view input, std::vector<ReadWarning>* warnings) {
  TableReader reader(warnings);
  reader.Feed(input);
  reader.Finish();
  return std::move(reader.Tables());
}

Tabla ReadBlock(std::string_view definition, std::string_view rows, size_t line_number) {
  WarningTally unused;
  RowTallies unused_rows;
  Tabla t = ParseDefinition(definition, line_number, "", unused);
  std::vector<Tabla> part_tables;
  ParseBlock(t, rows, line_number + 1, unused_rows, part_tables, false);
  return t;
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
