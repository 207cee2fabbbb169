#include "Olvaso.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

namespace {

constexpr size_t kNincs = std::string_view::npos;

// Hands out the lines of a text one at a time, without their line feeds. A
// final line feed ends the last line; it does not start another.
class Sorolvaso {
 public:
  explicit Sorolvaso(std::string_view szoveg) : szoveg_(szoveg) {}

  bool Kovetkezo(std::string_view& sor) {
    if (hely_ >= szoveg_.size()) return false;
    const char* eleje = szoveg_.data() + hely_;
    size_t maradek = szoveg_.size() - hely_;
    const char* lf = static_cast<const char*>(std::memchr(eleje, '\n', maradek));
    size_t hossz = lf ? static_cast<size_t>(lf - eleje) : maradek;
    sor = std::string_view(eleje, hossz);
    hely_ += lf ? hossz + 1 : hossz;
    ++sorszam_;
    return true;
  }
  // What is left after the line last handed out.
  std::string_view Maradek() const { return szoveg_.substr(hely_); }
  // The 1-based number of the line last handed out.
  size_t Sorszam() const { return sorszam_; }
  // Continues after the line feed at `lf`, which ends line `sorszam`.
  void Ugrik(size_t lf, size_t sorszam) {
    hely_ = lf + 1;
    sorszam_ = sorszam;
  }

 private:
  std::string_view szoveg_;
  size_t hely_ = 0;
  size_t sorszam_ = 0;
};

// Places the reader on the line after the one that follows the header's ")".
void FejlecetAtlep(std::string_view szoveg, Sorolvaso& sorok) {
  size_t nyito = szoveg.find('(');
  size_t zaro = nyito == kNincs ? kNincs : szoveg.find(')', nyito);
  if (zaro == kNincs) throw OlvasasiHiba(0, "no header: no '(' followed by ')'");
  size_t sorszam = 1 + static_cast<size_t>(std::count(szoveg.begin(), szoveg.begin() + zaro, '\n'));
  size_t lf = szoveg.find('\n', zaro);
  if (lf == kNincs) throw OlvasasiHiba(0, "no table block");
  sorok.Ugrik(lf, sorszam);
  std::string_view kihagyott;
  if (!sorok.Kovetkezo(kihagyott)) throw OlvasasiHiba(0, "no table block");
}

// The ")" that closes a definition line: the first one after "(" that follows
// a "t" or a ")", as in "int)" or "varchar(20))"; failing that, the last one.
size_t ZaroHely(std::string_view sor, size_t nyito) {
  for (size_t p = sor.find(')', nyito + 1); p != kNincs; p = sor.find(')', p + 1)) {
    if (sor[p - 1] == 't' || sor[p - 1] == ')') return p;
  }
  size_t utolso = sor.rfind(')');
  return utolso != kNincs && utolso > nyito ? utolso : kNincs;
}

Tabla Definicio(std::string_view sor, size_t sorszam) {
  size_t nyito = sor.find('(');
  if (nyito == kNincs) throw OlvasasiHiba(sorszam, "definition line has no '('");
  size_t e = ZaroHely(sor, nyito);
  if (e == kNincs) throw OlvasasiHiba(sorszam, "definition line has no ')' after its '('");
  Tabla t{std::string(sor.substr(0, nyito))};
  std::unordered_set<std::string_view> nevek;
  size_t p = nyito + 1;
  while (true) {
    size_t szokoz = sor.find(' ', p);
    if (szokoz == kNincs) throw OlvasasiHiba(sorszam, "column name has no blank after it");
    std::string_view nev = sor.substr(p, szokoz - p);
    if (!nevek.insert(nev).second) {
      throw OlvasasiHiba(sorszam, "column '" + std::string(nev) + "' is defined twice");
    }
    p = szokoz + 1;
    size_t tipus_vege = p < e ? std::min(sor.find(',', p), e) : p;
    t.Beszur(nev, sor.substr(p, tipus_vege - p));
    p = tipus_vege + 1;
    if (p >= e) return t;
    if (sor[p] == ' ') ++p;
  }
}

void Sort(Tabla& t, std::string_view sor, size_t sorszam) {
  const size_t n = sor.size(), oszlopok = t.oszlopok.size();
  size_t p = 0;
  for (size_t j = 0; j < oszlopok; ++j) {
    if (p > n) throw OlvasasiHiba(sorszam, "row has fewer values than its table has columns");
    if (p < n && sor[p] == '\'') {
      size_t zaro = sor.find('\'', p + 1);
      if (zaro == kNincs) throw OlvasasiHiba(sorszam, "quoted value is not closed");
      t.oszlopok[j].push_back(sor.substr(p + 1, zaro - p - 1));
      p = zaro + 1;
      if (j + 1 == oszlopok) break;
      if (p < n && sor[p] != ',') {
        throw OlvasasiHiba(sorszam, "closing quote is not followed by ','");
      }
    } else {
      size_t vesszo = sor.find(',', p);
      if (vesszo == kNincs) vesszo = n;
      t.oszlopok[j].push_back(sor.substr(p, vesszo - p));
      p = vesszo;
    }
    ++p;
  }
  if (t.Sorok() >= kSorKorlat) {
    throw std::length_error("table '" + t.nev + "' has too many rows");
  }
}

}  // namespace

// Sizes the columns of `t` for the block of row lines at the start of
// `sorok`, so that they are filled without reallocating: one fast scan for
// the block's end instead of copying every column a few times as it grows.
void Elofoglal(Tabla& t, std::string_view sorok) {
  size_t elso_vege = sorok.find('\n');
  size_t vege = elso_vege == kNincs ? kNincs : sorok.find("\n\n", elso_vege);
  std::string_view blokk = sorok.substr(0, vege == kNincs ? sorok.size() : vege + 1);
  size_t db = 1;
  for (size_t p = blokk.find('\n'); p != kNincs; p = blokk.find('\n', p + 1)) ++db;
  for (Oszlop& o : t.oszlopok) o.reserve(db, blokk.size() / t.oszlopok.size());
}

std::vector<Tabla> Beolvas(std::string_view bemenet) {
  Sorolvaso sorok(bemenet);
  FejlecetAtlep(bemenet, sorok);
  std::vector<Tabla> tablak;
  std::string_view sor;
  while (sorok.Kovetkezo(sor)) {
    if (sor.empty()) continue;
    Tabla t = Definicio(sor, sorok.Sorszam());
    Elofoglal(t, sorok.Maradek());
    // The line after a definition line is a row line even when empty.
    if (sorok.Kovetkezo(sor)) {
      do {
        Sort(t, sor, sorok.Sorszam());
      } while (sorok.Kovetkezo(sor) && !sor.empty());
    }
    tablak.push_back(std::move(t));
  }
  if (tablak.empty()) throw OlvasasiHiba(0, "no table block");
  return tablak;
}

size_t SorvegeketIgazit(char* szoveg, size_t hossz) {
  size_t cr = std::string_view(szoveg, hossz).find("\r\n");
  if (cr == kNincs) return hossz;
  size_t ide = cr;
  for (size_t p = cr; p < hossz; ++p) {
    if (szoveg[p] == '\r' && p + 1 < hossz && szoveg[p + 1] == '\n') continue;
    szoveg[ide++] = szoveg[p];
  }
  return ide;
}
