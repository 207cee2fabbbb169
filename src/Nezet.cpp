#include "Nezet.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "Hasito.h"
#include "Ketten.h"

namespace {

// How far ahead of its use a hash slot is fetched: enough to hide a cache
// miss behind the work on the rows in between.
constexpr size_t kElore = 16;

void SorszamotEllenoriz(size_t sorok) {
  if (sorok >= kSorKorlat) throw std::length_error("a table has too many rows");
}

using Oszlopszamok = std::vector<size_t>;
using Mutatok = std::vector<Nezet::Mutato>;

// Prefetches for a pass over `n` rows, at row `sor`, the value that the pass
// reads some rows later: rows joined in another table's order are spread
// all over their source, and each value costs two dependent cache misses.
inline void Elore(const Nezet::Mutato& m, size_t sor, size_t n) {
  if (sor + 2 * kElore < n) m.Elore(sor + 2 * kElore, false);
  if (sor + kElore < n) m.Elore(sor + kElore, true);
}

Mutatok Mutatoi(const Nezet& v, const Oszlopszamok& k) {
  Mutatok m;
  for (size_t j : k) m.push_back(v.Mutatoja(j));
  return m;
}

// Which of two halves a row with this hash belongs to, for the passes that
// split rows between the threads by hash: identical keys, and identical
// rows, share their hash, so they always fall in the same half. Bit 31 is
// free of the bits a Sorhalmaz picks its slots with.
inline int HashFele(uint64_t hash) { return static_cast<int>((hash >> 31) & 1); }

// How many of the hashes `h` fall in half 1.
size_t MasodikFelben(const NagyVektor<uint64_t>& h) {
  size_t db = 0;
  for (uint64_t x : h) db += static_cast<size_t>(HashFele(x));
  return db;
}

// A stable counting sort of the items 0 .. n - 1 by kulcs(i), each key below
// `kulcsok`: hova(i, k) gets each item's place k. Returns where each key's
// run starts, kulcsok + 1 entries. Each thread counts and places the items
// of its half of the keys, those below `hatar` or the rest, so the counters
// and places they touch never overlap.
template <class Kulcs, class Hova>
NagyVektor<uint32_t> Szetoszt(size_t n, size_t kulcsok, size_t hatar, Kulcs kulcs, Hova hova) {
  const bool parhuzamosan = n >= kKettenSorok;
  auto sajat = [&](uint32_t k, int resz) { return (k >= hatar) == (resz == 1); };
  NagyVektor<uint32_t> kezdet(kulcsok + 1, 0);
  Ketten(parhuzamosan, [&](int resz) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = kulcs(i);
      if (sajat(k, resz)) ++kezdet[k + 1];
    }
  });
  std::partial_sum(kezdet.begin(), kezdet.end(), kezdet.begin());
  NagyVektor<uint32_t> hely(kezdet.begin(), kezdet.end() - 1);
  Ketten(parhuzamosan, [&](int resz) {
    for (size_t i = 0; i < n; ++i) {
      const uint32_t k = kulcs(i);
      if (sajat(k, resz)) hova(i, hely[k]++);
    }
  });
  return kezdet;
}

// One hash per row over the columns `k` for rows [eleje, vege) into h,
// computed a column at a time so that each pass reads one column in order.
void HashekBe(const Mutatok& k, size_t eleje, size_t vege, uint64_t* h) {
  std::fill(h + eleje, h + vege, 0);
  for (const Nezet::Mutato& m : k) {
    for (size_t r = eleje; r < vege; ++r) {
      Elore(m, r, vege);
      h[r] = Hasit(m[r], h[r]);
    }
  }
}

NagyVektor<uint64_t> Hashek(const Mutatok& k, size_t n) {
  NagyVektor<uint64_t> h(n);
  KettenFelezve(n, [&](size_t eleje, size_t vege) { HashekBe(k, eleje, vege, h.data()); });
  return h;
}

bool Egyenlo(const Mutatok& k1, size_t s1, const Mutatok& k2, size_t s2) {
  for (size_t i = 0; i < k1.size(); ++i) {
    if (!Azonos(k1[i][s1], k2[i][s2])) return false;
  }
  return true;
}

// The rows of a view grouped by key: group g holds the rows
// sorrend[kezdet[g]] .. sorrend[kezdet[g + 1] - 1], in row order.
//
// One hash bit splits the keys in two halves, each with a set of its own
// that maps a key's hash to its group, so that a thread can build each. The
// groups of half 1 are numbered from fele[1].elso, the number of rows in
// half 0, on; as group numbers carry no order, the numbers that half 0
// leaves unused are just empty groups.
struct Csoportok {
  // A cache line of its own: each half is built by a thread of its own, and
  // halves that shared a line would take it from each other at every row.
  struct alignas(64) Fele {
    explicit Fele(size_t sorok) : halmaz(sorok) {}
    Sorhalmaz halmaz;
    NagyVektor<std::string_view> kulcsok;  // oszlopok per group
    uint32_t elso = 0;                     // its first group's number
  };

  Csoportok(size_t sorok0, size_t sorok1, size_t kulcsoszlopok)
      : fele{Fele(sorok0), Fele(sorok1)}, oszlopok(kulcsoszlopok) {
    fele[1].elso = static_cast<uint32_t>(sorok0);
  }
  const Sorhalmaz& Halmaza(uint64_t hash) const { return fele[HashFele(hash)].halmaz; }
  // The key of group g, kept here so that a probe compares with it directly
  // instead of reaching through row numbers into the group's first row.
  const std::string_view* Kulcs(uint32_t g) const {
    const Fele& f = fele[g >= fele[1].elso];
    return &f.kulcsok[(g - f.elso) * oszlopok];
  }
  size_t Db() const { return fele[1].elso + fele[1].kulcsok.size() / oszlopok; }

  Fele fele[2];
  size_t oszlopok;
  NagyVektor<uint32_t> kezdet, sorrend;
  NagyVektor<uint32_t> csoport;  // each row's group
};

bool Egyenlo(const Mutatok& k, size_t sor, const std::string_view* kulcs) {
  for (size_t i = 0; i < k.size(); ++i) {
    if (!Azonos(k[i][sor], kulcs[i])) return false;
  }
  return true;
}

// Groups the `n` rows whose keys `k` reads, each half of the keys on a
// thread of its own.
Csoportok Csoportosit(const Mutatok& k, size_t n) {
  const NagyVektor<uint64_t> h = Hashek(k, n);
  const size_t egyesek = MasodikFelben(h);
  Csoportok cs(n - egyesek, egyesek, k.size());
  NagyVektor<uint32_t>& csoport = cs.csoport;
  csoport.resize(n);
  cs.sorrend.resize(n);
  const bool parhuzamosan = n >= kKettenSorok;
  Ketten(parhuzamosan, [&](int resz) {
    Csoportok::Fele& f = cs.fele[resz];
    f.kulcsok.reserve((resz ? egyesek : n - egyesek) * k.size());
    uint32_t uj = f.elso;  // the number the next new group gets
    for (size_t r = 0; r < n; ++r) {
      // Half the rows are the other thread's: twice as far ahead is as
      // many of this thread's rows.
      const size_t elore = r + 2 * kElore;
      if (elore < n && HashFele(h[elore]) == resz) f.halmaz.Elore(h[elore]);
      if (HashFele(h[r]) != resz) continue;
      csoport[r] = f.halmaz.KeresVagyBeszur(h[r], uj,
                                            [&](uint32_t g) { return Egyenlo(k, r, cs.Kulcs(g)); });
      if (csoport[r] == uj) {
        for (const Nezet::Mutato& m : k) f.kulcsok.push_back(m[r]);
        cs.sorrend[uj++] = static_cast<uint32_t>(r);
      }
    }
  });
  // Where every key is distinct, each group is one row and the numbers are
  // dense, so group g is row sorrend[g], as placed above.
  const size_t csoportok0 = cs.fele[0].kulcsok.size() / k.size();
  if (csoportok0 == n - egyesek && cs.Db() == n) {
    cs.kezdet.resize(n + 1);
    std::iota(cs.kezdet.begin(), cs.kezdet.end(), 0u);
    return cs;
  }
  // Otherwise a counting sort by group, stable, so each group keeps row
  // order.
  cs.kezdet = Szetoszt(
      n, cs.Db(), cs.fele[1].elso, [&](size_t r) { return csoport[r]; },
      [&](size_t r, uint32_t hely) { cs.sorrend[hely] = static_cast<uint32_t>(r); });
  return cs;
}

// The group in `cs` whose key equals that of each of the rows [eleje, vege)
// that `kp` reads, or Sorhalmaz::kNincs, into jelolt.
//
// In two passes, so that every scattered read can be prefetched: the first
// finds each row's candidate group by hash alone; the second, knowing the
// candidates ahead, loads their keys early and confirms them byte by byte.
// A candidate that only shares the hash bits sends its row to a full search.
void CsoportjaiBe(const Csoportok& cs, const Mutatok& kp, size_t eleje, size_t vege,
                  uint32_t* jelolt) {
  NagyVektor<uint64_t> tarolo(vege - eleje);
  uint64_t* h = tarolo.data() - eleje;  // indexed by row, like jelolt
  HashekBe(kp, eleje, vege, h);
  for (size_t i = eleje; i < vege; ++i) {
    if (i + kElore < vege) cs.Halmaza(h[i + kElore]).Elore(h[i + kElore]);
    jelolt[i] = cs.Halmaza(h[i]).Keres(h[i], [](uint32_t) { return true; });
  }
  for (size_t i = eleje; i < vege; ++i) {
    for (const Nezet::Mutato& m : kp) Elore(m, i, vege);
    if (i + kElore < vege && jelolt[i + kElore] != Sorhalmaz::kNincs) {
      const std::string_view* kulcs = cs.Kulcs(jelolt[i + kElore]);
      for (size_t j = 0; j < kp.size(); ++j) __builtin_prefetch(kulcs[j].data());
    }
    if (i + 2 * kElore < vege && jelolt[i + 2 * kElore] != Sorhalmaz::kNincs) {
      __builtin_prefetch(cs.Kulcs(jelolt[i + 2 * kElore]));
    }
    if (jelolt[i] == Sorhalmaz::kNincs || Egyenlo(kp, i, cs.Kulcs(jelolt[i]))) continue;
    jelolt[i] =
        cs.Halmaza(h[i]).Keres(h[i], [&](uint32_t m) { return Egyenlo(kp, i, cs.Kulcs(m)); });
  }
}

NagyVektor<uint32_t> Csoportjai(const Csoportok& cs, const Mutatok& kp, size_t n) {
  NagyVektor<uint32_t> jelolt(n);
  KettenFelezve(
      n, [&](size_t eleje, size_t vege) { CsoportjaiBe(cs, kp, eleje, vege, jelolt.data()); });
  return jelolt;
}

// Csoportjai for the rows of view `v` whose keys are its columns `k`.
//
// Where all the key columns come from one source table not much longer than
// the view, the groups are found for the source's rows in their own order,
// and each row of the view looks its row's up: a scan of the source reads
// its keys in order, where the view, after earlier joins, would reach for
// every key with two cache misses (its boundary, then its bytes).
NagyVektor<uint32_t> NezetCsoportjai(const Csoportok& cs, const Nezet& v, const Oszlopszamok& k) {
  const Mutatok kp = Mutatoi(v, k);
  const uint32_t forras = v.Oszlopok()[k[0]].forras;
  const size_t n = v.Sorok(), forras_sorai = v.ForrasSorai(forras);
  bool egy_forras = true;
  for (size_t j : k) egy_forras = egy_forras && v.Oszlopok()[j].forras == forras;
  if (!egy_forras || forras_sorai > 2 * n) return Csoportjai(cs, kp, n);

  NagyVektor<uint32_t> sorrend(forras_sorai);
  std::iota(sorrend.begin(), sorrend.end(), 0u);
  Mutatok kf;
  for (const Nezet::Mutato& m : kp) kf.push_back(m.Atsorolva(sorrend.data()));
  const NagyVektor<uint32_t> forras_csoportjai = Csoportjai(cs, kf, forras_sorai);
  const NagyVektor<uint32_t>& sorszam = v.Sorszamai(forras);
  NagyVektor<uint32_t> csoportjai(n);
  KettenFelezve(n, [&](size_t eleje, size_t vege) {
    for (size_t i = eleje; i < vege; ++i) {
      if (i + kElore < vege) __builtin_prefetch(&forras_csoportjai[sorszam[i + kElore]]);
      csoportjai[i] = forras_csoportjai[sorszam[i]];
    }
  });
  return csoportjai;
}

// Which of the rows `jeloltek` of `v` (ascending) an identical one of them
// follows: kiesik becomes a flag per row of v, set for those, and true comes
// back; where there are none, kiesik is left alone and false comes back.
bool KorabbiPeldanyok(const Nezet& v, const NagyVektor<uint32_t>& jeloltek,
                      NagyVektor<uint8_t>& kiesik) {
  if (jeloltek.empty()) return false;
  const NagyVektor<uint8_t> utolsok = UtolsoJelek(v.Szukitve(jeloltek));
  bool volt = false;
  for (size_t k = 0; k < jeloltek.size(); ++k) {
    if (utolsok[k]) continue;
    if (!volt) kiesik.assign(v.Sorok(), 0);
    volt = true;
    kiesik[jeloltek[k]] = 1;
  }
  return volt;
}

// Drops from the groups of `cs` every row of `v`, the view grouped, that an
// identical row follows. Copies share their key, so only groups of two or
// more rows can hold any, and only their rows are compared.
void CsoportokatTisztit(Csoportok& cs, const Nezet& v) {
  NagyVektor<uint32_t> jeloltek;
  for (size_t r = 0; r < cs.csoport.size(); ++r) {
    const uint32_t g = cs.csoport[r];
    if (cs.kezdet[g + 1] - cs.kezdet[g] >= 2) jeloltek.push_back(static_cast<uint32_t>(r));
  }
  NagyVektor<uint8_t> kiesik;
  if (!KorabbiPeldanyok(v, jeloltek, kiesik)) return;
  uint32_t ide = 0;
  for (size_t g = 0; g < cs.Db(); ++g) {
    const uint32_t eleje = cs.kezdet[g], vege = cs.kezdet[g + 1];
    cs.kezdet[g] = ide;
    for (uint32_t e = eleje; e < vege; ++e) {
      if (!kiesik[cs.sorrend[e]]) cs.sorrend[ide++] = cs.sorrend[e];
    }
  }
  cs.kezdet[cs.Db()] = ide;
}

// Unmatches every row of `v`, the view probed, that an identical row
// follows. Copies meet the same group, so only rows that share their group
// with another row of v are compared.
void ProbatTisztit(NagyVektor<uint32_t>& csoportjai, const Csoportok& cs, const Nezet& v) {
  NagyVektor<uint32_t> db(cs.Db(), 0);
  for (uint32_t g : csoportjai) {
    if (g != Sorhalmaz::kNincs) ++db[g];
  }
  NagyVektor<uint32_t> jeloltek;
  for (size_t i = 0; i < csoportjai.size(); ++i) {
    const uint32_t g = csoportjai[i];
    if (g != Sorhalmaz::kNincs && db[g] >= 2) jeloltek.push_back(static_cast<uint32_t>(i));
  }
  NagyVektor<uint8_t> kiesik;
  if (!KorabbiPeldanyok(v, jeloltek, kiesik)) return;
  for (size_t i = 0; i < csoportjai.size(); ++i) {
    if (kiesik[i]) csoportjai[i] = Sorhalmaz::kNincs;
  }
}

// The pairs of each row i of the probed view, in order, with each row e of
// group csoportjai[i] of `cs`, in e's row order: Pair{i, e}, or Pair{e, i}
// when `e_elol`. Counted first, so that the list is made at its size and
// each half of the probed rows fills its own part of it.
NagyVektor<Pair> Parok(const Csoportok& cs, const NagyVektor<uint32_t>& csoportjai, bool e_elol) {
  const size_t n = csoportjai.size(), fel = n / 2;
  const bool parhuzamosan = n >= kKettenSorok;
  auto tartomany = [&](int resz, auto munka) {
    for (size_t i = resz ? fel : 0, vege = resz ? n : fel; i < vege; ++i) {
      const uint32_t g = csoportjai[i];
      if (g != Sorhalmaz::kNincs) munka(static_cast<uint32_t>(i), cs.kezdet[g], cs.kezdet[g + 1]);
    }
  };
  size_t db[2] = {0, 0};
  Ketten(parhuzamosan, [&](int resz) {
    tartomany(resz, [&](uint32_t, uint32_t eleje, uint32_t vege) { db[resz] += vege - eleje; });
  });
  SorszamotEllenoriz(db[0] + db[1]);
  NagyVektor<Pair> parok(db[0] + db[1]);
  Ketten(parhuzamosan, [&](int resz) {
    Pair* ide = parok.data() + (resz ? db[0] : 0);
    tartomany(resz, [&](uint32_t i, uint32_t eleje, uint32_t vege) {
      for (uint32_t e = eleje; e < vege; ++e) {
        *ide++ = e_elol ? Pair{cs.sorrend[e], i} : Pair{i, cs.sorrend[e]};
      }
    });
  });
  return parok;
}

// The pairs of rows of `p`, the view probed, with rows of `cs`, grouped from
// view `cv`, that share their keys; each view marked Tisztitando loses its
// repeated rows on the way.
NagyVektor<Pair> Egyeztet(Csoportok cs, const Nezet& cv, const Nezet& p, const Oszlopszamok& kp,
                          bool cs_elol) {
  if (cv.Tisztitando()) CsoportokatTisztit(cs, cv);
  NagyVektor<uint32_t> csoportjai = NezetCsoportjai(cs, p, kp);
  if (p.Tisztitando()) ProbatTisztit(csoportjai, cs, p);
  return Parok(cs, csoportjai, cs_elol);
}

// Hash join, the pairs ordered by A's row, then B's. The smaller side is
// grouped, so that its hash sets stay in cache while the larger one is
// scanned; when that is A, a stable counting sort by A's row puts the pairs,
// found in B's order, in A's.
NagyVektor<Pair> Parosit(const Nezet& a, const Oszlopszamok& ka, const Nezet& b,
                         const Oszlopszamok& kb) {
  if (b.Sorok() <= a.Sorok()) {
    return Egyeztet(Csoportosit(Mutatoi(b, kb), b.Sorok()), b, a, ka, false);
  }
  const NagyVektor<Pair> parok = Egyeztet(Csoportosit(Mutatoi(a, ka), a.Sorok()), a, b, kb, true);
  NagyVektor<Pair> rendezett(parok.size());
  Szetoszt(
      parok.size(), a.Sorok(), a.Sorok() / 2, [&](size_t i) { return parok[i].x; },
      [&](size_t i, uint32_t hely) { rendezett[hely] = parok[i]; });
  return rendezett;
}

NagyVektor<uint32_t> Gyujt(const NagyVektor<uint32_t>& forras, const NagyVektor<Pair>& parok,
                           uint32_t Pair::*mezo) {
  NagyVektor<uint32_t> ki(parok.size());
  KettenFelezve(parok.size(), [&](size_t eleje, size_t vege) {
    for (size_t r = eleje; r < vege; ++r) ki[r] = forras[parok[r].*mezo];
  });
  return ki;
}

}  // namespace

Nezet::Nezet(const Tabla& t) : Nezet(t, {}) {
  sorok_ = t.Sorok();
  SorszamotEllenoriz(sorok_);
  sorszamok_[0].resize(sorok_);
  std::iota(sorszamok_[0].begin(), sorszamok_[0].end(), 0u);
}

Nezet::Nezet(const Tabla& t, NagyVektor<uint32_t> sorok) : sorok_(sorok.size()) {
  sorszamok_.push_back(std::move(sorok));
  forras_sorok_.push_back(t.Sorok());
  for (const Oszlop& o : t.oszlopok) oszlopok_.push_back(Oszlopa{&o, 0});
}

void Nezet::OszlopokatRendez() {
  std::stable_sort(oszlopok_.begin(), oszlopok_.end(), [](const Oszlopa& x, const Oszlopa& y) {
    return x.oszlop->Nev() < y.oszlop->Nev();
  });
}

Nezet Nezet::Szukitve(const NagyVektor<uint32_t>& sorok) const {
  Nezet r;
  r.oszlopok_ = oszlopok_;
  r.forras_sorok_ = forras_sorok_;
  r.sorok_ = sorok.size();
  for (const auto& s : sorszamok_) {
    NagyVektor<uint32_t>& ki = r.sorszamok_.emplace_back(sorok.size());
    KettenFelezve(sorok.size(), [&](size_t eleje, size_t vege) {
      for (size_t k = eleje; k < vege; ++k) ki[k] = s[sorok[k]];
    });
  }
  return r;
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
  r.forras_sorok_ = a.forras_sorok_;
  r.forras_sorok_.insert(r.forras_sorok_.end(), b.forras_sorok_.begin(), b.forras_sorok_.end());
  for (const Nezet::Oszlopa& o : b.oszlopok_) {
    if (!a_nevei.count(o.oszlop->Nev())) r.oszlopok_.push_back({o.oszlop, o.forras + eltolas});
  }
  if (!ka.empty()) {
    NagyVektor<Pair> parok = Parosit(a, ka, b, kb);
    r.sorok_ = parok.size();
    for (const auto& s : a.sorszamok_) r.sorszamok_.push_back(Gyujt(s, parok, &Pair::x));
    for (const auto& s : b.sorszamok_) r.sorszamok_.push_back(Gyujt(s, parok, &Pair::y));
    return r;
  }
  // A cross product pairs every row, so a view to be cleaned is cleaned
  // whole first.
  if (a.tisztitando_ || b.tisztitando_) {
    Nezet ta = a, tb = b;
    if (ta.tisztitando_) Tisztit(ta);
    if (tb.tisztitando_) Tisztit(tb);
    return Kapcsol(ta, tb);
  }
  // A's row changes slowest.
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

NagyVektor<uint8_t> UtolsoJelek(const Nezet& v) {
  const size_t n = v.Sorok();
  Oszlopszamok oszlopok(v.Oszlopok().size());
  std::iota(oszlopok.begin(), oszlopok.end(), size_t{0});
  const Mutatok mind = Mutatoi(v, oszlopok);
  const NagyVektor<uint64_t> h = Hashek(mind, n);
  // The two halves of the rows by hash are cleaned apart, each with a set of
  // its own.
  auto resze = [&](size_t r) { return HashFele(h[r]); };
  const size_t egyesek = MasodikFelben(h);
  NagyVektor<uint8_t> marad(n);
  Ketten(n >= kKettenSorok, [&](int resz) {
    // Walking from the last row up, the first copy met is the one that stays.
    Sorhalmaz latott(resz ? egyesek : n - egyesek);
    for (size_t r = n; r-- > 0;) {
      if (r >= 2 * kElore && resze(r - 2 * kElore) == resz) latott.Elore(h[r - 2 * kElore]);
      if (resze(r) != resz) continue;
      auto sor = static_cast<uint32_t>(r);
      marad[r] = latott.KeresVagyBeszur(
                     h[r], sor, [&](uint32_t m) { return Egyenlo(mind, m, mind, r); }) == sor;
    }
  });
  return marad;
}

NagyVektor<uint32_t> UtolsoPeldanyok(const Nezet& v) {
  const NagyVektor<uint8_t> marad = UtolsoJelek(v);
  NagyVektor<uint32_t> maradok;
  for (size_t r = 0; r < marad.size(); ++r) {
    if (marad[r]) maradok.push_back(static_cast<uint32_t>(r));
  }
  return maradok;
}

void Tisztit(Nezet& v) {
  NagyVektor<uint32_t> maradok = UtolsoPeldanyok(v);
  if (maradok.size() != v.Sorok()) v = v.Szukitve(maradok);
  v.tisztitando_ = false;
}

Tabla Megvalosit(const Nezet& v, std::string nev) {
  Tabla t(std::move(nev));
  const size_t n = v.Sorok();
  for (size_t j = 0; j < v.Oszlopok().size(); ++j) {
    const Oszlop& forras = *v.Oszlopok()[j].oszlop;
    Oszlop& uj = t.oszlopok.emplace_back(forras.Nev(), forras.Tipus());
    // The source's mean value length is a close guess; growth covers the rest.
    uj.reserve(n, forras.Sorok() ? forras.ErtekBajtok() / forras.Sorok() * n : 0);
    const Nezet::Mutato m = v.Mutatoja(j);
    for (size_t r = 0; r < n; ++r) uj.push_back(m[r]);
  }
  return t;
}

namespace {

// Writes rows of a view in the notation, each value quoted unless its
// column's type word is "int".
class Soriro {
 public:
  explicit Soriro(const Nezet& v) : n_(v.Sorok()), oszlopok_(v.Oszlopok().size()) {
    for (size_t j = 0; j < oszlopok_; ++j) {
      mutatok_.push_back(v.Mutatoja(j));
      idezett_.push_back(v.Oszlopok()[j].oszlop->Tipus() != "int");
      jelek_ += idezett_.back() ? 3 : 1;  // the quotes, the comma or line feed
    }
  }

  // Rows [eleje, vege). They go in blocks: the values of a block are gathered
  // a column at a time, a tight loop whose scattered loads overlap, and then
  // each row is measured and written into the buffer in one go, with no
  // capacity test per value.
  void Ir(Kimenet& ki, size_t eleje, size_t vege) const {
    std::vector<std::string_view> blokk(kBlokk * oszlopok_);
    for (; eleje < vege; eleje += kBlokk) {
      const size_t db = std::min(kBlokk, vege - eleje);
      for (size_t j = 0; j < oszlopok_; ++j) {
        std::string_view* ide = &blokk[j * kBlokk];
        for (size_t i = 0; i < db; ++i) {
          Elore(mutatok_[j], eleje + i, n_);
          ide[i] = mutatok_[j][eleje + i];
        }
      }
      for (size_t i = 0; i < db; ++i) SortIr(ki, &blokk[i]);
    }
  }

 private:
  static constexpr size_t kBlokk = 256;

  // The row whose values stand at ertekek[0], ertekek[kBlokk], ...
  void SortIr(Kimenet& ki, const std::string_view* ertekek) const {
    size_t meret = jelek_;
    for (size_t j = 0; j < oszlopok_; ++j) meret += ertekek[j * kBlokk].size();
    char* p = ki.Foglal(meret);
    for (size_t j = 0; j < oszlopok_; ++j) {
      if (idezett_[j]) *p++ = '\'';
      p = Masol(p, ertekek[j * kBlokk]);
      if (idezett_[j]) *p++ = '\'';
      *p++ = ',';
    }
    p[-1] = '\n';
    ki.Lezar(p);
  }

  size_t n_, oszlopok_;
  std::vector<Nezet::Mutato> mutatok_;
  std::vector<uint8_t> idezett_;
  size_t jelek_ = 0;
};

// Rows per chunk of the parallel writer: about kDarabBajtok of output, going
// by the mean length of each column's values.
size_t DarabSorai(const Nezet& v) {
  constexpr size_t kDarabBajtok = size_t{1} << 18;
  size_t sor_bajtjai = 1;
  for (const Nezet::Oszlopa& o : v.Oszlopok()) {
    const size_t sorok = o.oszlop->Sorok();
    sor_bajtjai += 3 + (sorok ? o.oszlop->ErtekBajtok() / sorok : 0);
  }
  return std::max<size_t>(1, kDarabBajtok / sor_bajtjai);
}

}  // namespace

void Kiir(Kimenet& ki, const Nezet& v, std::string_view nev) {
  const size_t oszlopok = v.Oszlopok().size();
  ki.Ir(nev);
  ki.Ir('(');
  for (size_t j = 0; j < oszlopok; ++j) {
    const Oszlop& o = *v.Oszlopok()[j].oszlop;
    if (j > 0) ki.Ir(", ");
    ki.Ir(o.Nev());
    ki.Ir(' ');
    ki.Ir(o.Tipus());
  }
  ki.Ir(")\n");
  if (oszlopok == 0) return;
  const Soriro iro(v);
  const size_t n = v.Sorok(), darab_sorai = DarabSorai(v);
  KettenIr(ki, (n + darab_sorai - 1) / darab_sorai, n >= kKettenSorok,
           [&](size_t c, Kimenet& helyi) {
             iro.Ir(helyi, c * darab_sorai, std::min(n, (c + 1) * darab_sorai));
           });
}
