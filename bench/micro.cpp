// Micro-benchmarks of the reader, Join, the removal of repeated rows and the
// writer, on the lookup workload (a fact table and a small dimension table),
// and of the stable counting sort that orders a join's pairs by the smaller
// side's row, over a million items and as many keys as the argument.
#include <benchmark/benchmark.h>

#include <random>

#include "Reader.h"
#include "RepeatedRows.h"
#include "Tabla.h"
#include "ViewPasses.h"
#include "ViewWriter.h"
#include "Workloads.h"

namespace tablajoin {

namespace {

const std::string& InputText(size_t n) {
  static std::string input;
  static size_t size = 0;
  if (size != n) {
    input = AsInput(Workload("lookup", n));
    size = n;
  }
  return input;
}

void BM_Read(benchmark::State& s) {
  const std::string& input = InputText(static_cast<size_t>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(ReadTables(input));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * input.size()));
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void BM_Join(benchmark::State& s) {
  std::vector<Tabla> t = ReadTables(InputText(static_cast<size_t>(s.range(0))));
  for (auto _ : s) benchmark::DoNotOptimize(t[1].Join(t[0]));
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void BM_RemoveRepeatedRows(benchmark::State& s) {
  std::vector<Tabla> t = ReadTables(InputText(static_cast<size_t>(s.range(0))));
  for (auto _ : s) {
    Tabla copy = t[0];
    RemoveRepeatedRows(copy);
    benchmark::DoNotOptimize(copy);
  }
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void BM_Write(benchmark::State& s) {
  std::vector<Tabla> t = ReadTables(InputText(static_cast<size_t>(s.range(0))));
  size_t bytes = 0;
  OutputSink out([&](std::string_view d) {
    bytes += d.size();
    return true;
  });
  for (auto _ : s) {
    WriteTable(out, t[0]);
    out.Flush();
  }
  s.SetBytesProcessed(static_cast<int64_t>(bytes));
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void BM_CountingSort(benchmark::State& s) {
  const size_t n = 1000000, keys = static_cast<size_t>(s.range(0));
  std::mt19937 random(1);
  LargeVector<uint32_t> key(n);
  for (uint32_t& k : key) k = static_cast<uint32_t>(random() % keys);
  for (auto _ : s) {
    // Fresh, as a join's list of pairs is.
    LargeVector<uint32_t> placed = ZeroedInParallel<uint32_t>(n);
    benchmark::DoNotOptimize(StableCountingSort(
        n, keys, [&](size_t i) { return key[i]; },
        [&](size_t i, uint32_t at) { placed[at] = static_cast<uint32_t>(i); }));
  }
  s.SetItemsProcessed(s.iterations() * static_cast<int64_t>(n));
}

BENCHMARK(BM_Read)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Join)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveRepeatedRows)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountingSort)
    ->Arg(1000)
    ->Arg(20000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace tablajoin

BENCHMARK_MAIN();
