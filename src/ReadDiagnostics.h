// What reading the notation reports: a fault that stops it (ParseError),
// and likely mistakes that do not (ReadWarning), each kind of which a
// WarningTally keeps once per table.
#ifndef TABLAJOIN_READ_DIAGNOSTICS_H_
#define TABLAJOIN_READ_DIAGNOSTICS_H_

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A likely mistake in an input that still reads, such as a value after the
// last column: the reading goes on, and the caller may report it. Each kind
// is kept once per table, at its first line, with a count of the others.
struct ReadWarning {
  size_t line;          // 1-based, its first occurrence in the table
  size_t more;          // how many more of the same kind the table holds
  std::string table;    // the table's name; empty before the first table
  std::string message;  // what it is, for the first occurrence
};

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

}  // namespace tablajoin

#endif  // TABLAJOIN_READ_DIAGNOSTICS_H_
