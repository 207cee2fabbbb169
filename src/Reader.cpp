#include "Reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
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
    const size_t lf = FindByte(text_, '\n', pos_);
    const size_t length = (lf == npos ? text_.size() : lf) - pos_;
    line = text_.substr(pos_, length);
    pos_ += lf == npos ? length : length + 1;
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

// Where the rows of a block read in one part go: the table itself.
class IntoTable {
 public:
  explicit IntoTable(Tabla& t) : t_(t) {}
  size_t Columns() const { return t_.oszlopok.size(); }
  void Add(size_t j, std::string_view value) { t_.oszlopok[j].push_back(value); }
  // Ends a row; returns the rows of the table so far.
  size_t EndRow() const { return t_.Rows(); }
  const std::string& TableName() const { return t_.nev; }

 private:
  Tabla& t_;
};

}  // namespace

// The values of one column that one part of a block read, as views of the
// block's text. For a column that keeps its values in its byte buffer, the
// parts after the first keep views, and their bytes are copied once, into
// the table, once the parts before them are counted. Kept in a table of
// the part's own, as they were, they were copied twice, the first time
// into memory of the part's, touched for the first time at the block's
// first piece, a fault every 4 KiB: long text's reading on two workers
// took 0.071 s against 0.059 now (0.072 against 0.069 in another hour),
// with 2,846 page faults against 2,085.
struct ValueList {
  std::vector<std::string_view> values;
  size_t bytes = 0;

  void Clear() {
    values.clear();
    bytes = 0;
  }
};

struct BlockPart {
  // The part's values that do not go to the table's slots, nor to a list.
  Tabla table;
  std::vector<ValueList> lists;  // by column
};

namespace {

// Where the rows of one part of a block read in several parts go. A column
// of the table that keeps its values in slots takes them straight into its
// slots, at the part's own rows, until one does not fit; from that value
// on they go to the part's table, to be appended once every part is read.
// A column kept in its byte buffer takes the first part's values straight,
// since no other part's come before them; later parts list theirs.
class IntoParts {
 public:
  // The columns of `t` have slots open for the block where `slots` says;
  // the part's rows start at row `first_row` of `t`.
  IntoParts(Tabla& t, BlockPart& part, const std::vector<Oszlop::OpenedSlots>& slots,
            size_t first_row, bool first)
      : first_row_(first_row), t_(t) {
    columns_.reserve(t.oszlopok.size());
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      const bool opened = slots[j].width != 0;
      Column c{slots[j], &part.table.oszlopok[j], nullptr, opened ? SIZE_MAX : 0};
      if (!opened && first) c.elsewhere = &t.oszlopok[j];
      if (!opened && !first) c.list = &part.lists[j];
      columns_.push_back(c);
    }
  }
  size_t Columns() const { return columns_.size(); }
  void Add(size_t j, std::string_view value) {
    Column& c = columns_[j];
    if (c.slots.Write(first_row_ + rows_, value)) {
      c.slot_bytes += value.size();
      return;
    }
    if (c.list) {
      c.list->values.push_back(value);
      c.list->bytes += value.size();
      return;
    }
    if (c.slots.width) {  // the first value that does not fit
      c.slots.width = 0;
      c.slot_rows = rows_;
    }
    c.elsewhere->push_back(value);
  }
  size_t EndRow() { return first_row_ + ++rows_; }
  const std::string& TableName() const { return t_.nev; }

  size_t FirstRow() const { return first_row_; }
  // The part's rows of column j that went into the table's slots, the
  // first ones of the part, and their bytes.
  size_t SlotRows(size_t j) const { return std::min(columns_[j].slot_rows, rows_); }
  size_t SlotBytes(size_t j) const { return columns_[j].slot_bytes; }

 private:
  // Copies of the table's slot pointers, so that the hot loop reads
  // nothing of the columns that the first part may be growing beside them.
  struct Column {
    Oszlop::OpenedSlots slots;  // until a value did not fit
    Oszlop* elsewhere;
    ValueList* list;   // where the values go instead, if anywhere
    size_t slot_rows;  // the rows in slots: all while every value fitted
    size_t slot_bytes = 0;
  };
  std::vector<Column> columns_;
  size_t first_row_, rows_ = 0;
  const Tabla& t_;
};

// Takes the rows of a few lines for the longest value of each column.
class IntoSample {
 public:
  explicit IntoSample(const Tabla& t) : t_(t), longest_(t.oszlopok.size(), 0) {}
  size_t Columns() const { return longest_.size(); }
  void Add(size_t j, std::string_view value) { longest_[j] = std::max(longest_[j], value.size()); }
  size_t EndRow() const { return 0; }
  const std::string& TableName() const { return t_.nev; }
  size_t Longest(size_t j) const { return longest_[j]; }

 private:
  const Tabla& t_;
  std::vector<size_t> longest_;
};

// Reads row line `line_number` into `into`; likely mistakes go to
// `tallies`.
template <class Into>
void ParseRow(Into& into, std::string_view line, size_t line_number, RowTallies& tallies) {
  const size_t n = line.size(), columns = into.Columns();
  size_t p = 0;
  for (size_t j = 0; j < columns; ++j) {
    if (p > n) TooFewValues(line, line_number);
    const bool last = j + 1 == columns;
    if (p < n && line[p] == '\'') {
      size_t close = FindByte(line, '\'', p + 1);
      if (close == npos) throw ParseError(line_number, "quoted value is not closed");
      into.Add(j, line.substr(p + 1, close - p - 1));
      p = close + 1;
      if (last) {
        if (p < n) tallies.extra_values.Note(line_number, kExtraValues);
        break;
      }
      if (p < n && line[p] != ',') {
        throw ParseError(line_number, "closing quote is not followed by ','");
      }
    } else {
      size_t comma = FindByte(line, ',', p);
      if (comma == npos) comma = n;
      // ", 'x'" makes a bare value of a blank and a quoted one.
      if (p < n && line[p] == ' ' && line.substr(p, comma - p).find('\'') != npos) {
        tallies.blank_before_quote.Note(line_number, kBlankBeforeQuote);
      }
      if (last && comma < n) tallies.extra_values.Note(line_number, kExtraValues);
      into.Add(j, line.substr(p, comma - p));
      p = comma;
    }
    ++p;
  }
  if (into.EndRow() >= kRowLimit) {
    throw std::length_error("table '" + into.TableName() + "' has too many rows");
  }
}

// Sizes the columns of `t` for `lines` rows in `bytes` bytes of text, so
// that they fill without reallocating: copying every column a few times as
// it grows would cost more than the count.
void ReserveColumns(Tabla& t, size_t lines, size_t bytes) {
  for (Oszlop& column : t.oszlopok) column.reserve(lines, bytes / t.oszlopok.size());
}

// Reads every line of `block` into `into`; the first is line `first_line`.
template <class Into>
void ParseRows(Into& into, std::string_view block, size_t first_line, RowTallies& tallies) {
  LineReader lines(block);
  std::string_view line;
  while (lines.Next(line)) ParseRow(into, line, first_line + lines.LineNumber() - 1, tallies);
}

// What a column of a table is appended once every part of a block is
// read: columns of the parts' tables, or the parts' lists of values.
struct ColumnSources {
  std::vector<Oszlop*> columns;
  std::vector<ValueList*> lists;
  size_t Count() const { return columns.size() + lists.size(); }
};

// Sizes `column` for the values of `sources` and says where each source's
// go (Oszlop::Place); false where their layouts differ from the column's.
// Lists are only made for a column kept in its byte buffer, which takes
// them as they are.
bool PlaceSources(Oszlop& column, const ColumnSources& sources,
                  std::vector<Oszlop::Placement>& at) {
  if (sources.lists.empty()) {
    return column.Place(std::vector<const Oszlop*>(sources.columns.begin(), sources.columns.end()),
                        at);
  }
  std::vector<size_t> counts, bytes;
  for (const ValueList* list : sources.lists) {
    counts.push_back(list->values.size());
    bytes.push_back(list->bytes);
  }
  column.PlaceValues(counts, bytes, at);
  return true;
}

// Appends to each column j of `t` the values of sources[j], in order, and
// lets each source go once it is copied (`release`, `release_list`). Each
// source's values are copied to their place as a task of their own, so
// that one column that holds most of the bytes does not keep one worker
// busy while the others wait; a column whose sources are laid out
// differently (one with a value too long for the slots the others use)
// takes them one by one.
void AppendColumns(Tabla& t, const std::vector<ColumnSources>& sources,
                   const std::function<void(Oszlop&)>& release,
                   const std::function<void(ValueList&)>& release_list) {
  const size_t columns = t.oszlopok.size();
  std::vector<std::vector<Oszlop::Placement>> at(columns);
  std::vector<char> placed(columns, 0);
  size_t most = 0;
  for (const ColumnSources& of_column : sources) most = std::max(most, of_column.Count());
  RunTasks(columns, [&](size_t j) {
    Oszlop& column = t.oszlopok[j];
    placed[j] = PlaceSources(column, sources[j], at[j]) ? 1 : 0;
    if (placed[j]) return;
    for (Oszlop* source : sources[j].columns) {
      column.Append(*source);
      release(*source);
    }
  });
  // Source by source, so that the workers fill different columns at once:
  // the sources of one column share pages (huge ones, where the system
  // gives them), whose first touch (and zeroing) one worker would wait out
  // while another makes it.
  RunTasks(columns * most, [&](size_t task) {
    const size_t j = task % columns, p = task / columns;
    if (!placed[j] || p >= sources[j].Count()) return;
    if (sources[j].lists.empty()) {
      t.oszlopok[j].CopyIn(at[j][p], *sources[j].columns[p]);
      return release(*sources[j].columns[p]);
    }
    ValueList& list = *sources[j].lists[p];
    t.oszlopok[j].CopyValuesIn(at[j][p], list.values.data(), list.values.size());
    release_list(list);
  });
}

// Completes the columns of `t` once every part of a block of `rows` rows
// is read (`into`, with their `block_parts`; `slots` says which columns
// had slots open): a column whose slots took every value closes them; a
// column into whose slots some value did not fit is put together again,
// its values in slots moved out first (what the other parts left elsewhere
// may need wider slots); the others are appended the values the later
// parts listed. Unless the block goes on, each part's column or list is
// let go as soon as it is copied, so the block is held about once, not
// twice.
void CompleteColumns(Tabla& t, std::vector<BlockPart>& block_parts,
                     const std::vector<IntoParts>& into,
                     const std::vector<Oszlop::OpenedSlots>& slots, size_t rows,
                     bool block_goes_on) {
  const size_t columns = t.oszlopok.size(), parts = into.size();
  std::vector<ColumnSources> sources(columns);
  std::vector<std::vector<Oszlop>> moved_out(columns);
  RunTasks(columns, [&](size_t j) {
    Oszlop& column = t.oszlopok[j];
    if (!slots[j].width) {
      for (size_t p = 1; p < parts; ++p) sources[j].lists.push_back(&block_parts[p].lists[j]);
      return;
    }
    size_t bytes = 0;
    bool whole = true;  // no value went elsewhere
    for (size_t p = 0; p < parts; ++p) {
      bytes += into[p].SlotBytes(j);
      whole = whole && block_parts[p].table.oszlopok[j].Rows() == 0;
    }
    if (whole) return column.CloseSlots(bytes);
    moved_out[j].reserve(parts);
    for (size_t p = 0; p < parts; ++p) {
      const size_t first = into[p].FirstRow(), slot_rows = into[p].SlotRows(j);
      if (slot_rows) {
        Oszlop& out = moved_out[j].emplace_back(column.Name(), column.TypeWord());
        out.reserve(slot_rows, 0);
        for (size_t r = first; r < first + slot_rows; ++r) out.push_back(column.Value(r));
        sources[j].columns.push_back(&out);
      }
      sources[j].columns.push_back(&block_parts[p].table.oszlopok[j]);
    }
    column.DropSlots(rows);
  });
  AppendColumns(
      t, sources,
      [&](Oszlop& source) {
        if (block_goes_on) {
          source.ClearValues();
        } else {
          source = Oszlop("", "");
        }
      },
      // A list is cleared when its part is next read.
      [&](ValueList& list) {
        if (!block_goes_on) list = ValueList{};
      });
}

// The first lines of each part a block is read in, by which each column
// of `t` is made to keep its values in wide enough slots, or in its byte
// buffer, before the parts write into its slots: a value that did not fit
// would send the column to be put together again. Any column that holds
// such a value comes to keep its values that way anyway, so the sample
// never makes one wider than it would be; a line that does not read is
// left to the parse to report.
void WidenForSample(Tabla& t, const std::vector<std::string_view>& parts) {
  constexpr size_t kLinesPerPart = 16;
  IntoSample sample(t);
  RowTallies unused;
  for (std::string_view part : parts) {
    LineReader lines(part);
    std::string_view line;
    for (size_t i = 0; i < kLinesPerPart && lines.Next(line); ++i) {
      try {
        ParseRow(sample, line, 0, unused);
      } catch (const ParseError&) {
      }
    }
  }
  for (size_t j = 0; j < t.oszlopok.size(); ++j) t.oszlopok[j].WidenFor(sample.Longest(j));
}

// The block's rows read into `t` by the workers, the block split into
// `parts` at lines, `lines_before` each part's first line within it: every
// part writes straight into the table's slots, and what does not go there
// into its lists or its table in `block_parts`, appended after. A fault in
// an earlier part comes first in the input, so it wins over one in a later
// part, and so do its warnings; the slots opened are then dropped.
void ParseInParts(Tabla& t, const std::vector<std::string_view>& parts,
                  const std::vector<size_t>& lines_before, size_t rows, size_t first_line,
                  RowTallies& tallies, std::vector<BlockPart>& block_parts, bool block_goes_on) {
  const size_t count = parts.size();
  while (block_parts.size() > count) block_parts.pop_back();
  while (block_parts.size() < count) {
    block_parts.push_back({WithoutRows(t), std::vector<ValueList>(t.oszlopok.size())});
  }
  WidenForSample(t, parts);
  const size_t rows_before = t.Rows();  // of the block's earlier pieces
  std::vector<Oszlop::OpenedSlots> slots;
  for (Oszlop& column : t.oszlopok) slots.push_back(column.OpenSlots(rows));
  std::vector<IntoParts> into;
  into.reserve(count);
  for (size_t p = 0; p < count; ++p) {
    into.emplace_back(t, block_parts[p], slots, rows_before + lines_before[p], p == 0);
  }
  std::vector<RowTallies> part_tallies(count);
  std::vector<std::exception_ptr> faults(count);
  // Neighbouring parts write neighbouring stretches of the table's slots,
  // which share pages (huge ones, where the system gives them), and a
  // worker that touches a page another is still clearing for its first
  // use waits for it.
  const std::vector<size_t> order = FarApartOrder(count);
  RunTasks(count, [&](size_t task) {
    const size_t p = order[task];
    try {
      // Room in the part's lists only where values do not go to the
      // table's slots.
      for (size_t j = 0; p > 0 && j < t.oszlopok.size(); ++j) {
        if (slots[j].width) continue;
        block_parts[p].lists[j].Clear();
        block_parts[p].lists[j].values.reserve(lines_before[p + 1] - lines_before[p] + 1);
      }
      ParseRows(into[p], parts[p], first_line + lines_before[p], part_tallies[p]);
    } catch (...) {
      faults[p] = std::current_exception();
    }
  });
  for (const std::exception_ptr& fault : faults) {
    if (!fault) continue;
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      if (slots[j].width) t.oszlopok[j].DropSlots(rows);
    }
    std::rethrow_exception(fault);
  }
  for (const RowTallies& part : part_tallies) tallies.Merge(part);
  CompleteColumns(t, block_parts, into, slots, rows, block_goes_on);
}

// A guess at a row's bytes, to split blocks as passes over rows split.
constexpr size_t kBytesPerRow = 32;

// The parts that `bytes` of rows are read in.
size_t PartsOfText(size_t bytes) { return PartCount(bytes / kBytesPerRow); }

// A block's rows: the text they take, split at line feeds into parts for
// the workers, and the line feeds before each part.
struct BlockSplit {
  std::vector<std::string_view> parts;  // at least one, once split
  std::vector<size_t> lines_before;     // by part, and then the block's line feeds
  bool ends = false;                    // an empty line follows the block

  std::string_view Block() const {
    const char* begin = parts.front().data();
    return std::string_view(begin,
                            static_cast<size_t>(parts.back().data() + parts.back().size() - begin));
  }
};

// The block at the start of `text`, which an empty line at or after `from`
// ends (none where `from` is npos), split as the workers read it: `text`
// is cut into parts at line feeds, and one scan, part after part, counts
// each part's line feeds until it finds the empty line. The parts after
// it are dropped, and so are their shares of the work. One scan where a
// search for the end and then a count of the lines made two: long text's
// 66 MB took them 1.3 and 1.7 ms on one core, 1.4 and 1.8 on two (the
// count on both workers) and 1.9 and 2.3 on fifteen. The scan stays on one
// worker: on several, each part would be scanned to its own end even
// where the block ends before it, and a piece of many small blocks would
// be scanned once for each.
BlockSplit SplitBlock(std::string_view text, size_t from) {
  const size_t count = PartsOfText(text.size());
  BlockSplit split;
  split.lines_before.push_back(0);
  for (size_t begin = 0, p = 1; p <= count && !split.ends; ++p) {
    const size_t lf = p == count ? npos : text.find('\n', std::max(begin, text.size() * p / count));
    const size_t end = lf == npos ? text.size() : lf + 1;
    const LineFeedCount counted = CountLineFeedsToEmptyLine(text, begin, end, from);
    split.parts.push_back(text.substr(begin, counted.stop - begin));
    split.lines_before.push_back(split.lines_before.back() + counted.line_feeds);
    split.ends = counted.empty_line;
    begin = counted.stop;
  }
  return split;
}

// Reads the block's rows into `t`, in parts on several workers where it is
// long (ParseInParts, with the `block_parts`, which keep their memory
// where the block goes on in the next piece of the input). Returns the
// block's lines.
size_t ParseBlock(Tabla& t, const BlockSplit& split, size_t first_line, RowTallies& tallies,
                  std::vector<BlockPart>& block_parts, bool block_goes_on) {
  const std::string_view block = split.Block();
  const bool unterminated = !block.empty() && block.back() != '\n';  // the input's last line
  const size_t rows = split.lines_before.back() + (unterminated ? 1 : 0);
  ReserveColumns(t, rows + 1, block.size());
  if (split.parts.size() == 1) {
    IntoTable into(t);
    ParseRows(into, block, first_line, tallies);
  } else {
    ParseInParts(t, split.parts, split.lines_before, rows, first_line, tallies, block_parts,
                 block_goes_on);
  }
  return rows;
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
    BlockSplit split;
    if (!closes) {
      split = SplitBlock(rest, rest.find('\n'));
      closes = split.ends;
      end = split.Block().size();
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
      line_ += ParseBlock(tables_.back(), split, line_ + 1, tallies_->rows, block_parts_, !closes);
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
