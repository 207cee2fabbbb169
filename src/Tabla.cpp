#include "Tabla.h"

#include <algorithm>
#include <ostream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "Hasito.h"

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

Tabla Tabla::Join(Tabla b) const {
  Tabla eredmeny = Osszekapcsol(*this, b);
  SorokatEgyedit(eredmeny);
  OszlopokatRendez(eredmeny);
  return eredmeny;
}

namespace {

void SorszamotEllenoriz(size_t sorok) {
  if (sorok >= kSorKorlat) throw std::length_error("a table has too many rows");
}

// A new column with the name and type word of `forras` and, for r from 0 to
// n - 1, its value at row sor(r). Sizes the buffer first, so each value is
// copied once.
template <class SorIndex>
Oszlop Gyujt(const Oszlop& forras, size_t n, SorIndex sor) {
  Oszlop uj(forras.Nev(), forras.Tipus());
  size_t bajtok = 0;
  for (size_t r = 0; r < n; ++r) bajtok += forras.Ertek(sor(r)).size();
  uj.reserve(n, bajtok);
  for (size_t r = 0; r < n; ++r) uj.push_back(forras.Ertek(sor(r)));
  return uj;
}

// The columns that a key of a row is made of, in one table.
using Kulcsoszlopok = std::vector<const Oszlop*>;

uint64_t KulcsHash(const Kulcsoszlopok& k, size_t sor) {
  uint64_t h = 0;
  for (const Oszlop* o : k) h = Hasit(o->Ertek(sor), h);
  return h;
}

bool KulcsEgyenlo(const Kulcsoszlopok& k1, size_t s1, const Kulcsoszlopok& k2, size_t s2) {
  for (size_t i = 0; i < k1.size(); ++i) {
    if (k1[i]->Ertek(s1) != k2[i]->Ertek(s2)) return false;
  }
  return true;
}

// Hash join: B's rows grouped by key, each group a list in B's row order,
// then A's rows looked up in A's row order.
std::vector<Pair> Parosit(const Kulcsoszlopok& ka, size_t na, const Kulcsoszlopok& kb, size_t nb) {
  constexpr uint32_t kNincs = Sorhalmaz::kNincs;
  Sorhalmaz csoportok(nb);  // holds the first B row of each group
  std::vector<uint32_t> kovetkezo(nb, kNincs), utolso(nb);
  for (uint32_t j = 0; j < nb; ++j) {
    uint32_t elso = csoportok.KeresVagyBeszur(
        KulcsHash(kb, j), j, [&](uint32_t m) { return KulcsEgyenlo(kb, m, kb, j); });
    if (elso == j) {
      utolso[j] = j;
    } else {
      kovetkezo[utolso[elso]] = j;
      utolso[elso] = j;
    }
  }
  std::vector<Pair> parok;
  for (uint32_t i = 0; i < na; ++i) {
    uint32_t j =
        csoportok.Keres(KulcsHash(ka, i), [&](uint32_t m) { return KulcsEgyenlo(ka, i, kb, m); });
    for (; j != kNincs; j = kovetkezo[j]) parok.push_back(Pair{i, j});
    SorszamotEllenoriz(parok.size());
  }
  return parok;
}

Tabla Keresztszorzat(const Tabla& a, const Tabla& b) {
  size_t na = a.Sorok(), nb = b.Sorok();
  if (na != 0 && nb > (kSorKorlat - 1) / na) SorszamotEllenoriz(kSorKorlat);
  size_t n = na * nb;
  Tabla eredmeny("result");
  for (const Oszlop& o : a.oszlopok) {
    eredmeny.oszlopok.push_back(Gyujt(o, n, [nb](size_t r) { return r / nb; }));
  }
  for (const Oszlop& o : b.oszlopok) {
    eredmeny.oszlopok.push_back(Gyujt(o, n, [nb](size_t r) { return r % nb; }));
  }
  return eredmeny;
}

}  // namespace

Tabla Osszekapcsol(const Tabla& a, const Tabla& b) {
  SorszamotEllenoriz(a.Sorok());
  SorszamotEllenoriz(b.Sorok());
  std::unordered_map<std::string_view, const Oszlop*> b_nevei;
  for (const Oszlop& o : b.oszlopok) b_nevei.emplace(o.Nev(), &o);
  Kulcsoszlopok ka, kb;
  for (const Oszlop& o : a.oszlopok) {
    auto talalat = b_nevei.find(o.Nev());
    if (talalat == b_nevei.end()) continue;
    ka.push_back(&o);
    kb.push_back(talalat->second);
  }
  if (ka.empty()) return Keresztszorzat(a, b);

  std::vector<Pair> parok = Parosit(ka, a.Sorok(), kb, b.Sorok());
  Tabla eredmeny("result");
  for (const Oszlop& o : a.oszlopok) {
    eredmeny.oszlopok.push_back(Gyujt(o, parok.size(), [&](size_t r) { return parok[r].x; }));
  }
  std::unordered_set<std::string_view> a_nevei;
  for (const Oszlop& o : a.oszlopok) a_nevei.insert(o.Nev());
  for (const Oszlop& o : b.oszlopok) {
    if (a_nevei.count(o.Nev())) continue;
    eredmeny.oszlopok.push_back(Gyujt(o, parok.size(), [&](size_t r) { return parok[r].y; }));
  }
  return eredmeny;
}

namespace {

uint64_t SorHash(const Tabla& t, size_t sor) {
  uint64_t h = 0;
  for (const Oszlop& o : t.oszlopok) h = Hasit(o.Ertek(sor), h);
  return h;
}

bool SorEgyenlo(const Tabla& t, size_t s1, size_t s2) {
  for (const Oszlop& o : t.oszlopok) {
    if (o.Ertek(s1) != o.Ertek(s2)) return false;
  }
  return true;
}

}  // namespace

void SorokatEgyedit(Tabla& t) {
  size_t n = t.Sorok();
  if (n < 2) return;
  SorszamotEllenoriz(n);
  // Walking from the last row up, the first copy met is the one that stays.
  Sorhalmaz latott(n);
  std::vector<bool> marad(n, false);
  size_t maradok = 0;
  for (auto r = static_cast<uint32_t>(n); r-- > 0;) {
    uint32_t elso =
        latott.KeresVagyBeszur(SorHash(t, r), r, [&](uint32_t m) { return SorEgyenlo(t, m, r); });
    if (elso == r) {
      marad[r] = true;
      ++maradok;
    }
  }
  if (maradok == n) return;
  std::vector<uint32_t> sorok;
  sorok.reserve(maradok);
  for (uint32_t r = 0; r < n; ++r) {
    if (marad[r]) sorok.push_back(r);
  }
  for (Oszlop& o : t.oszlopok) o = Gyujt(o, sorok.size(), [&](size_t r) { return sorok[r]; });
}

void OszlopokatRendez(Tabla& t) {
  std::stable_sort(t.oszlopok.begin(), t.oszlopok.end(),
                   [](const Oszlop& a, const Oszlop& b) { return a.Nev() < b.Nev(); });
}

void Kiir(Kimenet& ki, const Tabla& t) {
  ki.Ir(t.nev);
  ki.Ir('(');
  for (size_t j = 0; j < t.oszlopok.size(); ++j) {
    if (j > 0) ki.Ir(", ");
    ki.Ir(t.oszlopok[j].Nev());
    ki.Ir(' ');
    ki.Ir(t.oszlopok[j].Tipus());
  }
  ki.Ir(")\n");
  size_t n = t.oszlopok.empty() ? 0 : t.oszlopok[0].size();
  std::vector<bool> csupasz;
  for (const Oszlop& o : t.oszlopok) csupasz.push_back(o.Tipus() == "int");
  for (size_t e = 2; e < n; ++e) {
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      const Oszlop& o = t.oszlopok[j];
      if (j > 0) ki.Ir(',');
      std::string_view ertek = e < o.size() ? o[e] : std::string_view();
      if (csupasz[j]) {
        ki.Ir(ertek);
      } else {
        ki.Ir('\'');
        ki.Ir(ertek);
        ki.Ir('\'');
      }
    }
    ki.Ir('\n');
  }
}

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
