#include "Olvaso.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "Kereses.h"
#include "Ketten.h"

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
  // Skips the `sorok` whole lines in the next `bajtok` bytes.
  void Atlep(size_t bajtok, size_t sorok) {
    hely_ += bajtok;
    sorszam_ += sorok;
  }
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

// Reads row line `sorszam` into `t`, after `elotte` rows that some other
// table holds for the same block.
void Sort(Tabla& t, std::string_view sor, size_t sorszam, size_t elotte) {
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
  if (elotte + t.Sorok() >= kSorKorlat) {
    throw std::length_error("table '" + t.nev + "' has too many rows");
  }
}

// The row lines of the block that starts at `sorok`, each with its line
// feed: up to the empty line that ends the block, or to the end of the
// input. The first line is a row line even when empty.
std::string_view Blokk(std::string_view sorok) {
  size_t elso_vege = sorok.find('\n');
  size_t vege = elso_vege == kNincs ? kNincs : KetSorveg(sorok, elso_vege);
  return sorok.substr(0, vege == kNincs ? sorok.size() : vege + 1);
}

// Sizes the columns of `t` for `sorok` rows in `bajtok` bytes of text, so
// that they fill without reallocating: copying every column a few times as
// it grows would cost more than the count.
void Elofoglal(Tabla& t, size_t sorok, size_t bajtok) {
  for (Oszlop& o : t.oszlopok) o.reserve(sorok, bajtok / t.oszlopok.size());
}

// Reads every line of `blokk` into `t`; the first is line `elso_sorszam`,
// and `elotte` rows of the block come before it.
void SorokatOlvas(Tabla& t, std::string_view blokk, size_t elso_sorszam, size_t elotte) {
  Sorolvaso sorok(blokk);
  std::string_view sor;
  while (sorok.Kovetkezo(sor)) Sort(t, sor, elso_sorszam + sorok.Sorszam() - 1, elotte);
}

// Below this many bytes a block is read by one thread.
constexpr size_t kKettenBajtok = size_t{1} << 20;

// Reads the block's rows into `t` in two halves split at a line, the second
// into a table of its own that is then appended. A fault in the first half
// comes first in the input, so it wins over one in the second. Returns the
// block's lines.
size_t BlokkotOlvas(Tabla& t, std::string_view blokk, size_t elso_sorszam) {
  const size_t kozep = blokk.find('\n', blokk.size() / 2);
  const std::string_view elso = blokk.substr(0, kozep == kNincs ? kNincs : kozep + 1);
  const std::string_view masodik = blokk.substr(elso.size());
  const size_t elso_sorai = Sorvegek(elso), masodik_sorai = Sorvegek(masodik);
  Tabla folytatas = t;
  Elofoglal(t, elso_sorai + masodik_sorai + 1, blokk.size());
  Elofoglal(folytatas, masodik_sorai + 1, masodik.size());
  Ketten(blokk.size() >= kKettenBajtok, [&](int resz) {
    if (resz == 0) SorokatOlvas(t, elso, elso_sorszam, 0);
    if (resz == 1) SorokatOlvas(folytatas, masodik, elso_sorszam + elso_sorai, elso_sorai);
  });
  for (size_t j = 0; j < t.oszlopok.size(); ++j) t.oszlopok[j].Hozzafuz(folytatas.oszlopok[j]);
  const bool csonka = !blokk.empty() && blokk.back() != '\n';  // the input's last line
  return elso_sorai + masodik_sorai + (csonka ? 1 : 0);
}

}  // namespace

std::vector<Tabla> Beolvas(std::string_view bemenet) {
  Sorolvaso sorok(bemenet);
  FejlecetAtlep(bemenet, sorok);
  std::vector<Tabla> tablak;
  std::string_view sor;
  while (sorok.Kovetkezo(sor)) {
    if (sor.empty()) continue;
    Tabla t = Definicio(sor, sorok.Sorszam());
    const std::string_view blokk = Blokk(sorok.Maradek());
    sorok.Atlep(blokk.size(), BlokkotOlvas(t, blokk, sorok.Sorszam() + 1));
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
