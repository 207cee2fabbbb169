#include "Reader.h"

#include <algorithm>
#include <unordered_set>

#include "BlockRows.h"
#include "LineScan.h"

namespace tablajoin {
namespace {

constexpr size_t npos = std::string_view::npos;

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
  block_parts_.clear();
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
  block_parts_.clear();  // their memory goes back as soon as the table is whole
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
    const std::string_view rest = text.substr(pos);
    pos += state_ == State::kBetween ? ReadBetweenTables(rest) : ReadRows(rest);
  }
}

// Reads the empty line or the definition line at the start of `rest`;
// returns the bytes taken, its line feed included.
size_t TableReader::ReadBetweenTables(std::string_view rest) {
  ++line_;
  if (rest[0] == '\n') return 1;
  const size_t lf = rest.find('\n');
  OpenTable(rest.substr(0, lf));
  return lf == npos ? rest.size() : lf + 1;
}

// Reads the rows at the start of `rest` until the empty line that ends the
// table, or to the end of `rest`; returns the bytes taken, that empty line
// included.
size_t TableReader::ReadRows(std::string_view rest) {
  const bool first_row = state_ == State::kFirstRow;
  // The first line after a definition line is a row even when empty; a
  // later empty line ends the block.
  bool closes = !first_row && rest[0] == '\n';
  BlockSplit split;
  size_t end = 0;  // the block's bytes in `rest`
  if (!closes) {
    split = SplitBlock(rest, rest.find('\n'));
    closes = split.ends;
    end = split.Block().size();
  }
  CheckAfterEmptyFirstRow(rest, first_row, end, closes);
  if (end > 0) {
    line_ += ParseBlock(tables_.back(), split, line_ + 1, tallies_->rows, block_parts_, !closes);
  }
  state_ = State::kRows;
  if (!closes) return end;
  ++line_;
  CloseTable();
  return end + 1;
}

// Where the table's first row is empty, checks the row after it
// (CheckSecondRow): in `rest`, whose first `block_bytes` are rows, or at
// the start of the next piece where `rest` ends after that first row.
void TableReader::CheckAfterEmptyFirstRow(std::string_view rest, bool first_row, size_t block_bytes,
                                          bool closes) {
  if (check_second_row_ && rest[0] != '\n') CheckSecondRow(rest.substr(0, rest.find('\n')));
  check_second_row_ = false;
  if (!first_row || rest[0] != '\n') return;
  if (block_bytes > 1) {
    ++line_;  // the line after the first row
    CheckSecondRow(rest.substr(1, rest.find('\n', 1) - 1));
    --line_;
  } else if (!closes) {
    check_second_row_ = true;  // the next piece starts with it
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
  std::vector<BlockPart> block_parts;
  ParseBlock(t, SplitBlock(rows, npos), line_number + 1, unused_rows, block_parts, false);
  return t;
}

bool ReadInParts(size_t bytes) { return PartsOfText(bytes) > 1; }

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
