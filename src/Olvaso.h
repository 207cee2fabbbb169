// The reader: turns an input held in memory into its list of tables.
//
// The input starts with a header (everything up to the first "(" and the
// first ")" after it, the rest of that line, and one more line), followed by
// table blocks: a definition line such as item(id int, label varchar(20)),
// then row lines of comma-separated values, 'quoted' where the first byte is
// a quote. A block ends at an empty line or at the end of the input; empty
// lines before a definition line are skipped. Lines end with a line feed; a
// carriage return is data here (SorvegeketIgazit drops those before a line
// feed). The whole input is read in one pass without copying it.
#ifndef TABLAJOIN_OLVASO_H_
#define TABLAJOIN_OLVASO_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Tabla.h"

// Input that breaks the notation. sor() is the 1-based line at fault, or 0
// where no line can be named.
class OlvasasiHiba : public std::runtime_error {
 public:
  OlvasasiHiba(size_t sor, const std::string& uzenet) : std::runtime_error(uzenet), sor_(sor) {}
  size_t sor() const { return sor_; }

 private:
  size_t sor_;
};

// Every table block of `bemenet`, in input order; never empty. Throws
// OlvasasiHiba for malformed input.
std::vector<Tabla> Beolvas(std::string_view bemenet);

// Drops each carriage return that stands directly before a line feed from
// the `hossz` bytes at `szoveg`, in place; returns the new length.
size_t SorvegeketIgazit(char* szoveg, size_t hossz);

#endif  // TABLAJOIN_OLVASO_H_
