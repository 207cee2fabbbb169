#include "Lanc.h"

#include <utility>

Nezet Osszefuz(std::vector<Tabla>& tablak) {
  if (tablak.empty()) tablak.emplace_back("");
  Nezet eddig(tablak[0]);
  eddig.Tisztitandonak();
  for (size_t i = 1; i < tablak.size(); ++i) {
    Nezet uj(tablak[i]);
    uj.Tisztitandonak();
    eddig = Kapcsol(uj, eddig);
  }
  if (eddig.Tisztitando()) Tisztit(eddig);
  eddig.OszlopokatRendez();
  return eddig;
}
