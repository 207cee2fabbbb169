#include "Lanc.h"

#include <utility>

Tabla Osszefuz(std::vector<Tabla> tablak) {
  if (tablak.empty()) return Tabla("result");
  for (Tabla& t : tablak) SorokatEgyedit(t);
  Tabla eddig = std::move(tablak[0]);
  for (size_t i = 1; i < tablak.size(); ++i) {
    Tabla kovetkezo = Osszekapcsol(tablak[i], eddig);
    tablak[i] = Tabla("");
    eddig = std::move(kovetkezo);
  }
  OszlopokatRendez(eddig);
  eddig.nev = "result";
  return eddig;
}
