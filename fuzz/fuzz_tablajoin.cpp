// libFuzzer target: arbitrary bytes as the content of an input file, through
// the reader, the join chain and the writer, all in memory. Where the chain
// is small, its result must also equal the plain reference's, so the fuzzer
// hunts for wrong results as well as for crashes, on several workers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "JoinChain.h"
#include "OutputSink.h"
#include "Reader.h"
#include "ReferenceJoin.h"
#include "RowView.h"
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

void Run(std::string input) {
  input.resize(DropCarriageReturns(input.data(), input.size()));
  std::vector<Tabla> tables = ReadTables(input);
  if (!IsSmall(tables)) return;
  std::vector<PlainTable> plain;
  for (const Tabla& t : tables) plain.push_back(ToPlain(t));
  const RowView result = JoinChain(tables);
  if (!(ToPlain(Materialize(result, "result")) == PlainChain(plain))) std::abort();
  size_t bytes = 0;
  // A small buffer: a megabyte allocated per run would dominate the run.
  OutputSink out(
      [&](std::string_view s) {
        bytes += s.size();
        return true;
      },
      4096);
  WriteView(out, result, "result");
  out.Flush();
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
