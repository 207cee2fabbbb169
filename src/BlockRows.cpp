#include "BlockRows.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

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

}  // namespace

size_t PartsOfText(size_t bytes) { return PartCount(bytes / kBytesPerRow); }

// `text` is cut into parts at line feeds, and one scan, part after part,
// counts each part's line feeds until it finds the empty line. The parts
// after it are dropped, and so are their shares of the work. One scan where a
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

// In parts on several workers where the block is long (ParseInParts).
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

bool LooksLikeDefinition(std::string_view line) {
  const size_t open = line.find('(');
  if (open == npos || open == 0 || line.back() != ')') return false;
  return line.substr(0, open).find_first_of(",'") == npos && line.find(' ', open) != npos;
}

}  // namespace tablajoin
