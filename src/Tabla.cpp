#include "Tabla.h"

#include <algorithm>
#include <ostream>

#include "Nezet.h"

void Tabla::Beszur(std::string_view oszlopnev, std::string_view tipus) {
  oszlopok.emplace_back(oszlopnev, tipus);
}

void Tabla::Obeszur(std::string_view oszlopnev, std::string_view ertek) {
  for (Oszlop& o : oszlopok) {
    if (o.Nev() == oszlopnev) {
      o.push_back(ertek);
      return;
    }
  }
}

// B is taken by value, as the interface promises, so that a caller may move
// its table in; nothing here needs a copy of its own.
// cppcheck-suppress passedByValue
Tabla Tabla::Join(Tabla b) const {  // NOLINT(performance-unnecessary-value-param)
  Tabla eredmeny = Osszekapcsol(*this, b);
  SorokatEgyedit(eredmeny);
  OszlopokatRendez(eredmeny);
  return eredmeny;
}

Tabla Osszekapcsol(const Tabla& a, const Tabla& b) {
  return Megvalosit(Kapcsol(Nezet(a), Nezet(b)), "result");
}

void SorokatEgyedit(Tabla& t) {
  NagyVektor<uint32_t> maradok = UtolsoPeldanyok(Nezet(t));
  if (maradok.size() == t.Sorok()) return;
  t = Megvalosit(Nezet(t, std::move(maradok)), t.nev);
}

void OszlopokatRendez(Tabla& t) {
  std::stable_sort(t.oszlopok.begin(), t.oszlopok.end(),
                   [](const Oszlop& a, const Oszlop& b) { return a.Nev() < b.Nev(); });
}

void Kiir(Kimenet& ki, const Tabla& t) { Kiir(ki, Nezet(t), t.nev); }

std::ostream& operator<<(std::ostream& os, const Tabla& t) {
  Kimenet ki(
      [&os](std::string_view s) {
        os.write(s.data(), static_cast<std::streamsize>(s.size()));
        return static_cast<bool>(os);
      },
      size_t{1} << 16);
  Kiir(ki, t);
  ki.Flush();
  return os;
}
