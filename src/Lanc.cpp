#include "Lanc.h"

#include <utility>

Nezet Osszefuz(std::vector<Tabla>& tablak) {
  if (tablak.empty()) tablak.emplace_back("");
  for (Tabla& t : tablak) SorokatEgyedit(t);
  Nezet eddig(tablak[0]);
  for (size_t i = 1; i < tablak.size(); ++i) eddig = Kapcsol(Nezet(tablak[i]), eddig);
  eddig.OszlopokatRendez();
  return eddig;
}
