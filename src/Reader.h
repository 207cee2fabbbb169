// The reader: turns an input held in memory into its list of tables.
//
// The input starts with a header (everything up to the first "(" and the
// first ")" after it, the rest of that line, and one more line), followed by
// table blocks: a definition line such as item(id int, label varchar(20)),
// then row lines of comma-separated values, 'quoted' where the first byte is
// a quote. A block ends at an empty line or at the end of the input; empty
// lines before a definition line are skipped. Lines end with a line feed; a
// carriage return is data here (DropCarriageReturns drops those before a line
// feed). The whole input is read in one pass without copying it; a block's
// rows are read as BlockRows.h says.
#ifndef TABLAJOIN_READER_H_
#define TABLAJOIN_READER_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ReadDiagnostics.h"
#include "Tabla.h"

namespace tablajoin {

// What one part of a block read on several workers keeps (BlockRows.h).
struct BlockPart;

// Reads an input that arrives in pieces, so that it need never be held
// whole: each piece is read as it comes, and a table grows as its rows do.
// The tables read so far may be taken from: the rows of the last one, while
// it is still open, may be moved out between pieces.
class TableReader {
 public:
  // With `warnings`, Finish appends to it the likely mistakes found.
  explicit TableReader(std::vector<ReadWarning>* warnings = nullptr);
  ~TableReader();

  // Reads the next piece of the input; every piece but the last ends with
  // a line feed. Throws ParseError.
  void Feed(std::string_view text);
  // The end of the input. Throws ParseError, for one where no table is
  // found.
  void Finish();

  // The tables so far, in input order; until Finish, the last may be open.
  std::vector<Tabla>& Tables() { return tables_; }
  // Whether the last table may still get rows.
  bool LastOpen() const { return state_ == State::kFirstRow || state_ == State::kRows; }

 private:
  enum class State { kHeader, kBetween, kFirstRow, kRows };
  bool ReadHeader(std::string_view text, bool at_end);
  void ReadBody(std::string_view text);
  size_t ReadBetweenTables(std::string_view rest);
  size_t ReadRows(std::string_view rest);
  void CheckAfterEmptyFirstRow(std::string_view rest, bool first_row, size_t block_bytes,
                               bool closes);
  void OpenTable(std::string_view definition);
  void CloseTable();
  void CheckSecondRow(std::string_view second);

  std::vector<ReadWarning>* warnings_;
  std::vector<ReadWarning> found_;
  std::vector<Tabla> tables_;
  std::vector<BlockPart> block_parts_;  // the open table's parts while a piece is read
  State state_ = State::kHeader;
  std::string header_text_;  // the input until its header is whole
  bool header_missing_ = false;
  bool check_second_row_ = false;
  size_t line_ = 0;     // the lines read so far
  struct TableTallies;  // the open table's likely mistakes, by kind
  std::unique_ptr<TableTallies> tallies_;
};

// Every table block of `input`, in input order; never empty. Throws
// ParseError for malformed input. With `warnings`, appends to it the likely
// mistakes found, ordered by line.
std::vector<Tabla> ReadTables(std::string_view input, std::vector<ReadWarning>* warnings = nullptr);

// One table block from its definition line, line `line_number` of its
// file, and its row lines after it, every one of which is read as a row,
// an empty one too. Throws ParseError.
Tabla ReadBlock(std::string_view definition, std::string_view rows, size_t line_number);

// Whether a piece of `bytes` of rows is long enough to be read in parts on
// several workers; a shorter one is read on the calling thread alone.
bool ReadInParts(size_t bytes);

// Drops each carriage return that stands directly before a line feed from
// the `length` bytes at `text`, in place; returns the new length.
size_t DropCarriageReturns(char* text, size_t length);

}  // namespace tablajoin

#endif  // TABLAJOIN_READER_H_
