// Reading the rows of a table block into its table.
//
// First the block is found: one scan from the start of the text, in parts
// cut at line feeds, counts each part's lines until it meets the empty line
// that ends the block (SplitBlock). A block of one part is then read on the
// calling thread, straight into the table's columns. A longer one is read
// in its parts on the workers at once: each part knows from the scan the
// rows that come before it, so it writes each value straight into its row
// of the column's fixed-width slots, opened for the whole block. A value
// that does not fit, and every value of a column that keeps its values in
// its byte buffer, goes to the part's own list or column instead, copied
// into the table once every part is read, each part's at its place and as
// a task of its own. A few lines of every part, read first, widen the slots
// for the values seen, so that few columns are put together again.
//
// Each row is parsed once (a part's first lines twice) and each value
// copied at most once. The memory beyond the table is the parts' lists and
// columns, each let go as soon as it is copied, so the block is held about
// once, not twice. A fault in an earlier part comes first in the input, so
// it wins over a later one, and the parts' warnings merge in the order of
// their lines.
#ifndef TABLAJOIN_BLOCK_ROWS_H_
#define TABLAJOIN_BLOCK_ROWS_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "ReadDiagnostics.h"
#include "Tabla.h"

namespace tablajoin {

// The mistakes that row lines can hold, per table.
struct RowTallies {
  WarningTally extra_values, blank_before_quote;

  void Merge(const RowTallies& later) {
    extra_values.Merge(later.extra_values);
    blank_before_quote.Merge(later.blank_before_quote);
  }
};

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

// What one part of a block read on several workers keeps beside the
// table. Kept from one piece of the input to the next while the block
// goes on, so that their memory is reused.
struct BlockPart {
  // The part's values that do not go to the table's slots, nor to a list.
  Tabla table;
  std::vector<ValueList> lists;  // by column
};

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
// ends (none where `from` is npos), split as the workers read it.
BlockSplit SplitBlock(std::string_view text, size_t from);

// Reads the block's rows into `t`, the first of them line `first_line`
// of the input; likely mistakes go to `tallies`. `block_parts` keep their
// memory where `block_goes_on` in the next piece of the input. Returns the
// block's lines. Throws ParseError, and std::length_error at kRowLimit
// rows.
size_t ParseBlock(Tabla& t, const BlockSplit& split, size_t first_line, RowTallies& tallies,
                  std::vector<BlockPart>& block_parts, bool block_goes_on);

// The parts that `bytes` of rows are read in.
size_t PartsOfText(size_t bytes);

// Whether `line` reads like a definition line, name(column type, ...): a
// name without commas or quotes, a "(", a blank after it and a ")" at the
// end. A row line that does is likely a table that an empty line should
// have ended, or begun.
bool LooksLikeDefinition(std::string_view line);

}  // namespace tablajoin

#endif  // TABLAJOIN_BLOCK_ROWS_H_
