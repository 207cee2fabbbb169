#include "Nezet.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "Hasito.h"

namespace {

// How far ahead of its use a hash slot is fetched: enough to hide a cache
// miss behind the work on the rows in between.
constexpr size_t kElore = 16;

void SorszamotEllenoriz(size_t sorok) {
  if (sorok >= kSorKorlat) throw std::length_error("a table has too many rows");
}

using Oszlopszamok = std::vector<size_t>;

// One hash per row over the columns `k`, computed a column at a time so that
// each pass reads one column in order.
std::vector<uint64_t> Hashek(const Nezet& v, const Oszlopszamok& k) {
  std::vector<uint64_t> h(v.Sorok(), 0);
  for (size_t j : k) {
    for (size_t r = 0; r < h.size(); ++r) h[r] = Hasit(v.Ertek(r, j), h[r]);
  }
  return h;
}

bool Egyenlo(const Nezet& v1, const Oszlopszamok& k1, size_t s1, const Nezet& v2,
             const Oszlopszamok& k2, size_t s2) {
  for (size_t i = 0; i < k1.size(); ++i) {
    if (v1.Ertek(s1, k1[i]) != v2.Ertek(s2, k2[i])) return false;
  }
  return true;
}

// Hash join. B's rows are grouped by key, each group in B's row order and
// stored contiguously (a counting sort by group); A's rows then look up
// their group in A's row order.
std::vector<Pair> Parosit(const Nezet& a, const Oszlopszamok& ka, const Nezet& b,
                          const Oszlopszamok& kb) {
  const size_t nb = b.Sorok();
  std::vector<uint64_t> h = Hashek(b, kb);
  Sorhalmaz halmaz(nb);
  std::vector<uint32_t> kepviselo;  // the first B row of each group
  std::vector<uint32_t> csoport(nb);
  for (size_t j = 0; j < nb; ++j) {
    if (j + kElore < nb) halmaz.Elore(h[j + kElore]);
    auto uj = static_cast<uint32_t>(kepviselo.size());
    csoport[j] = halmaz.KeresVagyBeszur(
        h[j], uj, [&](uint32_t g) { return Egyenlo(b, kb, kepviselo[g], b, kb, j); });
    if (csoport[j] == uj) kepviselo.push_back(static_cast<uint32_t>(j));
  }
  std::vector<uint32_t> kezdet(kepviselo.size() + 1, 0), sorrend(nb);
  for (uint32_t g : csoport) ++kezdet[g + 1];
  std::partial_sum(kezdet.begin(), kezdet.end(), kezdet.begin());
  {
    std::vector<uint32_t> hely(kezdet.begin(), kezdet.end() - 1);
    for (size_t j = 0; j < nb; ++j) sorrend[hely[csoport[j]]++] = static_cast<uint32_t>(j);
  }

  const size_t na = a.Sorok();
  h = Hashek(a, ka);
  std::vector<Pair> parok;
  for (size_t i = 0; i < na; ++i) {
    if (i + kElore < na) halmaz.Elore(h[i + kElore]);
    uint32_t g = halmaz.Keres(
        h[i], [&](uint32_t m) { return Egyenlo(a, ka, i, b, kb, kepviselo[m]); });
    if (g == Sorhalmaz::kNincs) continue;
    for (uint32_t k = kezdet[g]; k < kezdet[g + 1]; ++k) {
      parok.push_back(Pair{static_cast<uint32_t>(i), sorrend[k]});
    }
    SorszamotEllenoriz(parok.size());
  }
  return parok;
}

std::vector<uint32_t> Gyujt(const std::vector<uint32_t>& forras, const std::vector<Pair>& parok,
                            uint32_t Pair::*mezo) {
  std::vector<uint32_t> ki(parok.size());
  for (size_t r = 0; r < parok.size(); ++r) ki[r] = forras[parok[r].*mezo];
  return ki;
}

}  // namespace

Nezet::Nezet(const Tabla& t) : Nezet(t, {}) {
  sorok_ = t.Sorok();
  SorszamotEllenoriz(sorok_);
  sorszamok_[0].resize(sorok_);
  std::iota(sorszamok_[0].begin(), sorszamok_[0].end(), 0u);
}

Nezet::Nezet(const Tabla& t, std::vector<uint32_t> sorok) : sorok_(sorok.size()) {
  sorszamok_.push_back(std::move(sorok));
  for (const Oszlop& o : t.oszlopok) oszlopok_.push_back(Oszlopa{&o, 0});
}

void Nezet::OszlopokatRendez() {
  std::stable_sort(oszlopok_.begin(), oszlopok_.end(), [](const Oszlopa& x, const Oszlopa& y) {
    return x.oszlop->Nev() < y.oszlop->Nev();
  });
}

Nezet Kapcsol(const Nezet& a, const Nezet& b) {
  std::unordered_map<std::string_view, size_t> b_nevei;
  for (size_t k = b.oszlopok_.size(); k-- > 0;) b_nevei[b.oszlopok_[k].oszlop->Nev()] = k;
  std::unordered_set<std::string_view> a_nevei;
  Oszlopszamok ka, kb;
  for (size_t j = 0; j < a.oszlopok_.size(); ++j) {
    std::string_view nev = a.oszlopok_[j].oszlop->Nev();
    a_nevei.insert(nev);
    auto talalat = b_nevei.find(nev);
    if (talalat == b_nevei.end()) continue;
    ka.push_back(j);
    kb.push_back(talalat->second);
  }

  Nezet r;
  const auto eltolas = static_cast<uint32_t>(a.sorszamok_.size());
  r.oszlopok_ = a.oszlopok_;
  for (const Nezet::Oszlopa& o : b.oszlopok_) {
    if (!a_nevei.count(o.oszlop->Nev())) r.oszlopok_.push_back({o.oszlop, o.forras + eltolas});
  }
  if (!ka.empty()) {
    std::vector<Pair> parok = Parosit(a, ka, b, kb);
    r.sorok_ = parok.size();
    for (const auto& s : a.sorszamok_) r.sorszamok_.push_back(Gyujt(s, parok, &Pair::x));
    for (const auto& s : b.sorszamok_) r.sorszamok_.push_back(Gyujt(s, parok, &Pair::y));
    return r;
  }
  // Cross product: A's row changes slowest.
  const size_t na = a.sorok_, nb = b.sorok_;
  if (na != 0 && nb > (kSorKorlat - 1) / na) SorszamotEllenoriz(kSorKorlat);
  r.sorok_ = na * nb;
  for (const auto& s : a.sorszamok_) {
    auto& ki = r.sorszamok_.emplace_back();
    ki.reserve(r.sorok_);
    for (size_t x = 0; x < na; ++x) ki.insert(ki.end(), nb, s[x]);
  }
  for (const auto& s : b.sorszamok_) {
    auto& ki = r.sorszamok_.emplace_back();
    ki.reserve(r.sorok_);
    for (size_t x = 0; x < na; ++x) ki.insert(ki.end(), s.begin(), s.end());
  }
  return r;
}

std::vector<uint32_t> UtolsoPeldanyok(const Nezet& v) {
  const size_t n = v.Sorok();
  Oszlopszamok mind(v.Oszlopok().size());
  std::iota(mind.begin(), mind.end(), size_t{0});
  std::vector<uint64_t> h = Hashek(v, mind);
  // Walking from the last row up, the first copy met is the one that stays.
  Sorhalmaz latott(n);
  std::vector<uint32_t> maradok;
  for (size_t r = n; r-- > 0;) {
    if (r >= kElore) latott.Elore(h[r - kElore]);
    auto sor = static_cast<uint32_t>(r);
    uint32_t elso = latott.KeresVagyBeszur(
        h[r], sor, [&](uint32_t m) { return Egyenlo(v, mind, m, v, mind, r); });
    if (elso == sor) maradok.push_back(sor);
  }
  std::reverse(maradok.begin(), maradok.end());
  return maradok;
}

Tabla Megvalosit(const Nezet& v, std::string nev) {
  Tabla t(std::move(nev));
  const size_t n = v.Sorok();
  for (size_t j = 0; j < v.Oszlopok().size(); ++j) {
    const Oszlop& forras = *v.Oszlopok()[j].oszlop;
    Oszlop& uj = t.oszlopok.emplace_back(forras.Nev(), forras.Tipus());
    // The source's mean value length is a close guess; growth covers the rest.
    uj.reserve(n, forras.Sorok() ? forras.ErtekBajtok() / forras.Sorok() * n : 0);
    for (size_t r = 0; r < n; ++r) uj.push_back(v.Ertek(r, j));
  }
  return t;
}

void Kiir(Kimenet& ki, const Nezet& v, std::string_view nev) {
  const auto& oszlopok = v.Oszlopok();
  ki.Ir(nev);
  ki.Ir('(');
  std::vector<bool> csupasz;
  for (size_t j = 0; j < oszlopok.size(); ++j) {
    if (j > 0) ki.Ir(", ");
    ki.Ir(oszlopok[j].oszlop->Nev());
    ki.Ir(' ');
    ki.Ir(oszlopok[j].oszlop->Tipus());
    csupasz.push_back(oszlopok[j].oszlop->Tipus() == "int");
  }
  ki.Ir(")\n");
  for (size_t r = 0; r < v.Sorok(); ++r) {
    for (size_t j = 0; j < oszlopok.size(); ++j) {
      if (j > 0) ki.Ir(',');
      if (csupasz[j]) {
        ki.Ir(v.Ertek(r, j));
      } else {
        ki.Ir('\'');
        ki.Ir(v.Ertek(r, j));
        ki.Ir('\'');
      }
    }
    ki.Ir('\n');
  }
}
