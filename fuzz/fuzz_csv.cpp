// libFuzzer target for tablajoin-csv: arbitrary bytes as the text of a CSV
// file, and as a tablajoin output file. Whatever CSV the conversion takes,
// its block must read as a table of exactly the CSV's names and values,
// with no warning, and that table written back as CSV must read as the
// same records; an output file that holds the block as the result, after
// the input it came from, must give back the same table by either name.
// Bytes that are no output file must be refused, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "CsvConvert.h"
#include "CsvReader.h"
#include "Reader.h"

namespace tablajoin {
namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

bool SameRecords(const CsvRecords& x, const CsvRecords& y) {
  if (x.size() != y.size()) return false;
  for (size_t r = 0; r < x.size(); ++r) {
    if (x.Fields(r) != y.Fields(r)) return false;
    for (size_t j = 0; j < x.Fields(r); ++j) {
      if (x.Field(r, j) != y.Field(r, j)) return false;
    }
  }
  return true;
}

// `t` holds the header row's names and the other records' fields.
bool HoldsRecords(const Tabla& t, const CsvRecords& records) {
  if (t.oszlopok.size() != records.Fields(0) || t.Rows() + 1 != records.size()) return false;
  for (size_t j = 0; j < t.oszlopok.size(); ++j) {
    const Oszlop& column = t.oszlopok[j];
    if (column.Name() != records.Field(0, j)) return false;
    for (size_t r = 0; r < t.Rows(); ++r) {
      if (column.Value(r) != records.Field(r + 1, j)) return false;
    }
  }
  return true;
}

void FromOutput(std::string_view output) {
  for (std::string_view name : {"result", "t"}) {
    try {
      BlockOfOutput(output, name);
    } catch (const CsvError&) {
    }
  }
}

void Run(std::string_view text) {
  FromOutput(text);
  std::string block;
  try {
    block = CsvToBlock("t", text);
  } catch (const CsvError&) {
    return;
  }
  const CsvRecords records = ReadCsv(text);
  const std::string input = TablesInput({"t"}, {block});
  std::vector<ReadWarning> warnings;
  std::vector<Tabla> tables = ReadTables(input, &warnings);
  Check(tables.size() == 1 && tables[0].nev == "t" && warnings.empty());
  Check(HoldsRecords(tables[0], records));
  Check(SameRecords(ReadCsv(TableToCsv(tables[0])), records));
  const std::string output = input + "\n" + CsvToBlock("result", text);
  for (std::string_view name : {"result", "t"}) {
    Check(HoldsRecords(BlockOfOutput(output, name), records));
  }
}

}  // namespace
}  // namespace tablajoin

// A ParseError or a refusal of the output built from a block that read is
// a fault of the conversion: it goes uncaught, and the fuzzer reports it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tablajoin::Run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
