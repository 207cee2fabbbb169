#include "Oszlop.h"

#include <algorithm>
#include <cstring>
#include <utility>

Oszlop::Oszlop(std::string_view nev, std::string_view tipus) : hatarok_{0} {
  reserve(0, nev.size() + tipus.size());
  push_back(nev);
  push_back(tipus);
}

Oszlop::Oszlop(const Oszlop& m) : bajtok_(m.hatarok_.back()), hatarok_(m.hatarok_) {
  if (bajtok_.size()) std::memcpy(bajtok_.get(), m.bajtok_.get(), bajtok_.size());
}

Oszlop& Oszlop::operator=(const Oszlop& m) {
  if (this != &m) Oszlop(m).swap(*this);
  return *this;
}

void Oszlop::swap(Oszlop& m) noexcept {
  bajtok_.swap(m.bajtok_);
  hatarok_.swap(m.hatarok_);
}

void Oszlop::pop_back() { hatarok_.pop_back(); }

void Oszlop::reserve(size_t ertekek, size_t bajtok) {
  hatarok_.reserve(hatarok_.size() + ertekek);
  const size_t kell = hatarok_.back() + bajtok;
  if (kell <= bajtok_.size()) return;
  NagyPuffer uj(kell);
  if (hatarok_.back()) std::memcpy(uj.get(), bajtok_.get(), hatarok_.back());
  bajtok_ = std::move(uj);
}

void Oszlop::Novelve(std::string_view ertek) {
  const size_t vege = hatarok_.back();
  NagyPuffer uj(std::max(2 * bajtok_.size(), vege + ertek.size()));
  if (vege) std::memcpy(uj.get(), bajtok_.get(), vege);
  // The old buffer still stands here, so `ertek` may lie inside it.
  Masol(uj.get() + vege, ertek);
  hatarok_.push_back(vege + ertek.size());
  bajtok_ = std::move(uj);
}

void Oszlop::Hozzafuz(const Oszlop& m) {
  const size_t ertekek = m.Sorok(), bajtok = m.ErtekBajtok();
  reserve(ertekek, bajtok);
  const uint64_t eltolas = hatarok_.back() - m.hatarok_[2];
  if (bajtok) std::memcpy(bajtok_.get() + hatarok_.back(), m.bajtok_.get() + m.hatarok_[2], bajtok);
  for (size_t i = 3; i < m.hatarok_.size(); ++i) hatarok_.push_back(m.hatarok_[i] + eltolas);
}
