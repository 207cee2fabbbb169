#include "Oszlop.h"

Oszlop::Oszlop(std::string_view nev, std::string_view tipus) : hatarok_{0} {
  push_back(nev);
  push_back(tipus);
}

void Oszlop::pop_back() {
  hatarok_.pop_back();
  bajtok_.resize(hatarok_.back());
}

void Oszlop::reserve(size_t ertekek, size_t bajtok) {
  hatarok_.reserve(hatarok_.size() + ertekek);
  bajtok_.reserve(bajtok_.size() + bajtok);
}
