#include "Lanc.h"

#include <utility>

namespace {

// Whether `t` may hold repeated rows: not where some column's values only
// grow, as an ascending id does, since then every row differs from every
// other in it. One pass over one column, where dropping repeated rows would
// hash every value of every row.
bool Ismetlodhet(const Tabla& t) {
  for (const Oszlop& o : t.oszlopok) {
    if (o.Sorok() == t.Sorok() && o.Novekvo()) return false;
  }
  return true;
}

Nezet Tisztitandokent(const Tabla& t) {
  Nezet v(t);
  if (Ismetlodhet(t)) v.Tisztitandonak();
  return v;
}

}  // namespace

Nezet Osszefuz(std::vector<Tabla>& tablak) {
  if (tablak.empty()) tablak.emplace_back("");
  Nezet eddig = Tisztitandokent(tablak[0]);
  for (size_t i = 1; i < tablak.size(); ++i) eddig = Kapcsol(Tisztitandokent(tablak[i]), eddig);
  if (eddig.Tisztitando()) Tisztit(eddig);
  eddig.OszlopokatRendez();
  return eddig;
}
