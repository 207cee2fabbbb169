// Micro-benchmarks of the reader, Join, the removal of repeated rows and the
// writer, on the lookup workload (a fact table and a small dimension table).
#include <benchmark/benchmark.h>

#include "Munka.h"
#include "Olvaso.h"
#include "Tabla.h"

namespace {

const std::string& Bemenet(size_t n) {
  static std::string be;
  static size_t meret = 0;
  if (meret != n) {
    be = Jelolessel(Munka("lookup", n));
    meret = n;
  }
  return be;
}

void Olvasas(benchmark::State& s) {
  const std::string& be = Bemenet(static_cast<size_t>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(Beolvas(be));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations() * be.size()));
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void Osszekapcsolas(benchmark::State& s) {
  std::vector<Tabla> t = Beolvas(Bemenet(static_cast<size_t>(s.range(0))));
  for (auto _ : s) benchmark::DoNotOptimize(t[1].Join(t[0]));
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void Egyedites(benchmark::State& s) {
  std::vector<Tabla> t = Beolvas(Bemenet(static_cast<size_t>(s.range(0))));
  for (auto _ : s) {
    Tabla masolat = t[0];
    SorokatEgyedit(masolat);
    benchmark::DoNotOptimize(masolat);
  }
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

void Iras(benchmark::State& s) {
  std::vector<Tabla> t = Beolvas(Bemenet(static_cast<size_t>(s.range(0))));
  size_t bajtok = 0;
  Kimenet ki([&](std::string_view d) {
    bajtok += d.size();
    return true;
  });
  for (auto _ : s) {
    Kiir(ki, t[0]);
    ki.Flush();
  }
  s.SetBytesProcessed(static_cast<int64_t>(bajtok));
  s.SetItemsProcessed(s.iterations() * s.range(0));
}

BENCHMARK(Olvasas)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Osszekapcsolas)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Egyedites)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(Iras)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
