// libFuzzer target: arbitrary bytes as the content of an input file, through
// the reader, the join chain and the writer, all in memory.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Kimenet.h"
#include "Lanc.h"
#include "Olvaso.h"

namespace {

// Joins of a few thousand bytes can still ask for billions of rows (three
// cross products of 600 rows each); those are left to the row limit and the
// out-of-memory path, which the end-to-end tests cover. A thousand rows keep
// every path of the join and the writer while each run stays short.
constexpr double kLegfeljebbSor = 1e3;

bool Kicsi(const std::vector<Tabla>& tablak) {
  double szorzat = 1;
  for (const Tabla& t : tablak) szorzat *= static_cast<double>(t.Sorok() ? t.Sorok() : 1);
  return szorzat <= kLegfeljebbSor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* adat, size_t meret) {
  std::string bemenet(reinterpret_cast<const char*>(adat), meret);
  bemenet.resize(SorvegeketIgazit(bemenet.data(), bemenet.size()));
  try {
    std::vector<Tabla> tablak = Beolvas(bemenet);
    if (!Kicsi(tablak)) return 0;
    Nezet eredmeny = Osszefuz(tablak);
    size_t bajtok = 0;
    // A small buffer: a megabyte allocated per run would dominate the run.
    Kimenet ki(
        [&](std::string_view s) {
          bajtok += s.size();
          return true;
        },
        4096);
    Kiir(ki, eredmeny, "result");
    ki.Flush();
  } catch (const OlvasasiHiba&) {
  } catch (const std::length_error&) {
  }
  return 0;
}
