#include "Oszlop.h"

#include <algorithm>
#include <cstring>
#include <utility>

Oszlop::Oszlop(std::string_view nev, std::string_view tipus) : hatarok_{0} {
  reserve(0, nev.size() + tipus.size());
  push_back(nev);
  push_back(tipus);
}

Oszlop::Oszlop(const Oszlop& m)
    : bajtok_(m.hatarok_.back()),
      hatarok_(m.hatarok_),
      szavak_(m.szavak_),
      rekesz_(m.rekesz_),
      rekeszek_bajtjai_(m.rekeszek_bajtjai_),
      hosszu_(m.hosszu_) {
  if (bajtok_.size()) std::memcpy(bajtok_.get(), m.bajtok_.get(), bajtok_.size());
}

Oszlop& Oszlop::operator=(const Oszlop& m) {
  if (this != &m) Oszlop(m).swap(*this);
  return *this;
}

void Oszlop::swap(Oszlop& m) noexcept {
  bajtok_.swap(m.bajtok_);
  hatarok_.swap(m.hatarok_);
  szavak_.swap(m.szavak_);
  std::swap(rekesz_, m.rekesz_);
  std::swap(rekeszek_bajtjai_, m.rekeszek_bajtjai_);
  std::swap(hosszu_, m.hosszu_);
}

Oszlop::Tarolo Oszlop::Tarol() const {
  const char* rekeszek = hosszu_ ? nullptr : reinterpret_cast<const char*>(szavak_.data());
  return Tarolo{hatarok_.data(), bajtok_.get(), rekeszek, rekesz_ == 16 ? 4u : 3u};
}

void Oszlop::pop_back() {
  if (szavak_.empty()) return hatarok_.pop_back();
  rekeszek_bajtjai_ -= Rekeszben(Rekesz(Rekeszek() - 1), rekesz_).size();
  szavak_.resize(szavak_.size() - rekesz_ / 8);
}

void Oszlop::reserve(size_t ertekek, size_t bajtok) {
  if (!hosszu_) {
    // Values go to slots until one is too long: the byte buffer only needs
    // room for the name and type word.
    szavak_.reserve(szavak_.size() + ertekek * (rekesz_ / 8));
    ertekek = std::min<size_t>(ertekek, 2);
    bajtok = std::min<size_t>(bajtok, 64);
  }
  hatarok_.reserve(hatarok_.size() + ertekek);
  const size_t kell = hatarok_.back() + bajtok;
  if (kell <= bajtok_.size()) return;
  NagyPuffer uj(kell);
  if (hatarok_.back()) std::memcpy(uj.get(), bajtok_.get(), hatarok_.back());
  bajtok_ = std::move(uj);
}

size_t Oszlop::ErtekBajtok() const {
  if (!hosszu_) return rekeszek_bajtjai_;
  return hatarok_.size() >= 3 ? hatarok_.back() - hatarok_[2] : 0;
}

namespace {

// Whether every one of `db` keys is greater than the one before, by the
// length first or by the key alone; kulcs(i) gives key i's length and an
// integer that orders keys of any length as their bytes do.
template <class Kulcs>
bool MindNo(size_t db, Kulcs kulcs) {
  constexpr size_t kBlokk = 256;
  bool hossz_szerint = true, bajt_szerint = true;
  // In blocks, so that the inner loop has no exit test, and still a column
  // that does not grow is left after its first block.
  for (size_t eleje = 1; eleje < db && (hossz_szerint || bajt_szerint); eleje += kBlokk) {
    const size_t vege = std::min(db, eleje + kBlokk);
    for (size_t i = eleje; i < vege; ++i) {
      const auto elozo = kulcs(i - 1), ez = kulcs(i);
      bajt_szerint &= elozo.second < ez.second;
      hossz_szerint &= elozo < ez;
    }
  }
  return hossz_szerint || bajt_szerint;
}

}  // namespace

bool Oszlop::Novekvo() const {
  // A slot read as a big-endian integer is its bytes, zeros past the value,
  // then the length: ordered as the values are, a prefix before what
  // extends it. No call to compare per row, on a pass that reads every one.
  if (!hosszu_ && rekesz_ == 8) {
    return MindNo(Rekeszek(), [&](size_t k) {
      const uint64_t szo = __builtin_bswap64(szavak_[k]);
      return std::pair<uint64_t, uint64_t>(szo & 0xff, szo);
    });
  }
  if (!hosszu_) {
    return MindNo(Rekeszek(), [&](size_t k) {
      const uint64_t szo1 = __builtin_bswap64(szavak_[2 * k + 1]);
      const auto szo = static_cast<__uint128_t>(__builtin_bswap64(szavak_[2 * k])) << 64 | szo1;
      return std::pair<uint64_t, __uint128_t>(szo1 & 0xff, szo);
    });
  }
  return MindNo(Sorok(), [&](size_t r) {
    const std::string_view ertek = Ertek(r);
    return std::pair<size_t, std::string_view>(ertek.size(), ertek);
  });
}

void Oszlop::Szelesit() {
  NagyVektor<uint64_t> szavak;
  szavak.swap(szavak_);
  szavak_.reserve(2 * szavak.capacity());
  // The value's bytes stay in the first word, the length byte moves to the
  // end of the second.
  constexpr uint64_t kHosszBajt = uint64_t{0xff} << 56;
  for (uint64_t szo : szavak) {
    szavak_.push_back(szo & ~kHosszBajt);
    szavak_.push_back(szo & kHosszBajt);
  }
  rekesz_ = 16;
}

void Oszlop::Hosszura() {
  const size_t rekeszek = Rekeszek();
  NagyVektor<uint64_t> szavak;
  szavak.swap(szavak_);
  hosszu_ = true;
  reserve(rekeszek, rekeszek_bajtjai_);
  rekeszek_bajtjai_ = 0;
  const char* r = reinterpret_cast<const char*>(szavak.data());
  for (size_t k = 0; k < rekeszek; ++k) push_back(Rekeszben(r + k * rekesz_, rekesz_));
}

void Oszlop::Lassan(std::string_view ertek) {
  if (RekeszekbenTart()) {
    if (ertek.size() <= kRovid) {
      Szelesit();
      return RekeszbeTesz(ertek);
    }
    Hosszura();
  }
  const size_t vege = hatarok_.back();
  if (ertek.size() <= bajtok_.size() - vege) {
    Masol(bajtok_.get() + vege, ertek);
    hatarok_.push_back(vege + ertek.size());
    return;
  }
  NagyPuffer uj(std::max(2 * bajtok_.size(), vege + ertek.size()));
  if (vege) std::memcpy(uj.get(), bajtok_.get(), vege);
  // The old buffer still stands here, so `ertek` may lie inside it.
  Masol(uj.get() + vege, ertek);
  hatarok_.push_back(vege + ertek.size());
  bajtok_ = std::move(uj);
}

void Oszlop::Hozzafuz(const Oszlop& m) {
  if (RekeszekbenTart() && !m.hosszu_ && m.rekesz_ == rekesz_) {
    szavak_.insert(szavak_.end(), m.szavak_.begin(), m.szavak_.end());
    rekeszek_bajtjai_ += m.rekeszek_bajtjai_;
    return;
  }
  if (!hosszu_ || !m.hosszu_) {
    for (size_t i = 2; i < m.size(); ++i) push_back(m[i]);
    return;
  }
  const size_t ertekek = m.Sorok(), bajtok = m.ErtekBajtok();
  reserve(ertekek, bajtok);
  const uint64_t eltolas = hatarok_.back() - m.hatarok_[2];
  if (bajtok) std::memcpy(bajtok_.get() + hatarok_.back(), m.bajtok_.get() + m.hatarok_[2], bajtok);
  for (size_t i = 3; i < m.hatarok_.size(); ++i) hatarok_.push_back(m.hatarok_[i] + eltolas);
}
