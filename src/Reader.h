// The reader: turns an input held in memory into its list of tables.
//
// The input starts with a header (everything up to the first "(" and the
// first ")" after it, the rest of that line, and one more line), followed by
// table blocks: a definition line such as item(id int, label varchar(20)),
// then row lines of comma-separated values, 'quoted' where the first byte is
// a quote. A block ends at an empty line or at the end of the input; empty
// lines before a definition line are skipped. Lines end with a line feed; a
// carriage return is data here (DropCarriageReturns drops those before a line
// feed). The whole input is read in one pass without copying it.
#ifndef TABLAJOIN_READER_H_
#define TABLAJOIN_READER_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Tabla.h"

namespace tablajoin {

// Input that breaks the notation. line() is the 1-based line at fault, or 0
// where no line can be named.
class ParseError : public std::runtime_error {
 public:
  ParseError(size_t line, const std::string& message) : std::runtime_error(message), line_(line) {}
  size_t line() const { return line_; }

 private:
  size_t line_;
};

// Every table block of `input`, in input order; never empty. Throws
// ParseError for malformed input.
std::vector<Tabla> ReadTables(std::string_view input);

// Drops each carriage return that stands directly before a line feed from
// the `length` bytes at `text`, in place; returns the new length.
size_t DropCarriageReturns(char* text, size_t length);

}  // namespace tablajoin

#endif  // TABLAJOIN_READER_H_
