// Helpers that build tables from literals and show them as plain values, so
// tests can compare whole tables in one assertion.
#ifndef TABLAJOIN_TESTS_TABLASEGITO_H_
#define TABLAJOIN_TESTS_TABLASEGITO_H_

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Tabla.h"

using Sorlista = std::vector<std::vector<std::string>>;
using Fejlec = std::vector<std::pair<std::string, std::string>>;

inline Tabla Tablat(const std::string& nev, const Fejlec& oszlopok, const Sorlista& sorok) {
  Tabla t(nev);
  for (const auto& [oszlop, tipus] : oszlopok) t.Beszur(oszlop, tipus);
  for (const auto& sor : sorok) {
    for (size_t j = 0; j < sor.size(); ++j) t.oszlopok[j].push_back(sor[j]);
  }
  return t;
}

// "name type" of each column, in column order.
inline std::vector<std::string> Oszlopai(const Tabla& t) {
  std::vector<std::string> ki;
  for (const Oszlop& o : t.oszlopok)
    ki.push_back(std::string(o.Nev()) + " " + std::string(o.Tipus()));
  return ki;
}

inline Sorlista Sorai(const Tabla& t) {
  Sorlista ki(t.Sorok());
  for (size_t r = 0; r < ki.size(); ++r) {
    for (const Oszlop& o : t.oszlopok) ki[r].emplace_back(o.Ertek(r));
  }
  return ki;
}

inline std::string Szovegkent(const Tabla& t) {
  std::ostringstream s;
  s << t;
  return s.str();
}

// Names a parameterised case after its `leiras` field, as gtest wants it.
template <class Eset>
std::string LeirasSzerint(const testing::TestParamInfo<Eset>& i) {
  std::string nev = i.param.leiras;
  for (char& c : nev) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return nev;
}

#endif  // TABLAJOIN_TESTS_TABLASEGITO_H_
