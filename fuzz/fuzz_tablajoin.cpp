// libFuzzer target: arbitrary bytes as the content of an input file, through
// the reader, the join chain and the writer, all in memory. Where the chain
// is small, its result must also equal the plain reference's, the input
// read in pieces must give the same tables, and the chain on disk, at a
// budget that partitions and slices, the same bytes: so the fuzzer hunts
// for wrong results as well as for crashes, on several workers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExternalChain.h"
#include "JoinChain.h"
#include "OutputSink.h"
#include "Reader.h"
#include "ReferenceJoin.h"
#include "RowView.h"
#include "StoredTable.h"
#include "ViewWriter.h"
#include "Workers.h"

namespace tablajoin {
namespace {

// Joins of a few thousand bytes can still ask for billions of rows (three
// cross products of 600 rows each); those are left to the row limit and the
// out-of-memory path, which the end-to-end tests cover. A thousand rows keep
// every path of the join and the writer while each run stays short.
constexpr double kMaxRows = 1e3;

bool IsSmall(const std::vector<Tabla>& tables) {
  double product = 1;
  for (const Tabla& t : tables) product *= static_cast<double>(t.Rows() ? t.Rows() : 1);
  return product <= kMaxRows;
}

// The tables of `input` read three lines at a time, as pieces of a large
// input are.
std::vector<Tabla> ReadInPieces(std::string_view input) {
  TableReader reader;
  size_t begin = 0, lines = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\n' && ++lines % 3 == 0) {
      reader.Feed(input.substr(begin, i + 1 - begin));
      begin = i + 1;
    }
  }
  reader.Feed(input.substr(begin));
  reader.Finish();
  return std::move(reader.Tables());
}

// A small buffer: a megabyte allocated per run would dominate the run.
OutputSink IntoString(std::string& text) {
  return OutputSink(
      [&](std::string_view s) {
        text.append(s);
        return true;
      },
      4096);
}

std::string OnDisk(const std::vector<Tabla>& tables) {
  const SpillBudget budget{4096, "/tmp"};
  std::vector<StoredTable> stored;
  for (const Tabla& t : tables) {
    stored.push_back(StoredTable::CopyOf(t, budget.folder, budget.BufferBytes()));
  }
  std::string text;
  OutputSink out = IntoString(text);
  WriteExternalChain(stored, budget, out);
  out.Flush();
  return text;
}

void Run(std::string input) {
  input.resize(DropCarriageReturns(input.data(), input.size()));
  std::vector<Tabla> tables = ReadTables(input);
  std::vector<Tabla> in_pieces;
  try {
    in_pieces = ReadInPieces(input);
  } catch (const ParseError&) {
    std::abort();  // read whole, the input was fine
  }
  if (in_pieces.size() != tables.size()) std::abort();
  for (size_t i = 0; i < tables.size(); ++i) {
    if (in_pieces[i].nev != tables[i].nev || !(ToPlain(in_pieces[i]) == ToPlain(tables[i]))) {
      std::abort();
    }
  }
  if (!IsSmall(tables)) return;
  std::vector<PlainTable> plain;
  for (const Tabla& t : tables) plain.push_back(ToPlain(t));
  const RowView result = JoinChain(tables);
  if (!(ToPlain(Materialize(result, "result")) == PlainChain(plain))) std::abort();
  std::string text;
  OutputSink out = IntoString(text);
  WriteView(out, result, "result");
  out.Flush();
  if (OnDisk(tables) != text) std::abort();
}

}  // namespace
}  // namespace tablajoin

// Several workers and no threshold: every small input takes the parallel
// paths, with its result checked as above.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tablajoin::SetWorkerCount(3);
  tablajoin::SetParallelThreshold(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    tablajoin::Run(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const tablajoin::ParseError&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
