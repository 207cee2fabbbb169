/*
 * Generates benchmark tables from arithmetic on row numbers alone, so the same name and n give the
 * same bytes on each run. Munka picks a builder by name; the builder derives table sizes from n
 * and stores one lambda per table, which makes no row until Jelolessel or Kiir calls it with i
 * from 0 to sorok - 1. Jelolessel collects the text in one string, while Kiir passes the same text
 * and the CSV rows through buffers that Ment empties. The lambdas outlive their builder, so they
 * hold the sizes by copy.
 */
#include "Munka.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

std::string Sz(size_t i) { return std::to_string(i); }

size_t Legalabb1(size_t n) { return n == 0 ? 1 : n; }

// A fixed permutation of 0..n-1 spread over the range, so that joined rows
// do not come in the same order on both sides.
size_t Kever(size_t i, size_t n) { return (i * 2654435761u) % n; }

std::vector<TablaTerv> Lookup(size_t n) {
  // At least one category, because i % kat below would otherwise divide by zero for n under 1000.
  // At n = 2500 kat is 2, and cat alternates between 0 and 1.
  size_t kat = Legalabb1(n / 1000);
  return {
      {"fact",
       {{"id", "int"}, {"name", "text"}, {"cat", "int"}},
       n,
       [=](size_t i, auto& v) {
         v = {Sz(i), "name" + Sz(Kever(i, n)), Sz(i % kat)};
       }},
      {"dim",
       {{"cat", "int"}, {"label", "text"}},
       kat,
       [](size_t i, auto& v) {
         v = {Sz(i), "category " + Sz(i)};
       }},
  };
}

std::vector<TablaTerv> Star(size_t n) {
  // At n = 1000 this gives 100 customers, 20 products and 2 cities. The ids in orders and
  // customers are taken modulo these sizes, so each one has its row in the table it points to.
  size_t vevok = Legalabb1(n / 10), termekek = Legalabb1(n / 50), varosok = Legalabb1(n / 500);
  return {
      {"orders",
       {{"order_id", "int"}, {"customer_id", "int"}, {"product_id", "int"}, {"qty", "int"}},
       n,
       [=](size_t i, auto& v) {
         v = {Sz(i), Sz(Kever(i, vevok)), Sz(Kever(i * 7 + 3, termekek)), Sz(1 + i % 9)};
       }},
      {"customers",
       {{"customer_id", "int"}, {"city_id", "int"}, {"cname", "varchar(40)"}},
       vevok,
       [=](size_t i, auto& v) {
         v = {Sz(i), Sz(i % varosok), "customer " + Sz(i)};
       }},
      {"products",
       {{"product_id", "int"}, {"pname", "varchar(40)"}, {"price", "int"}},
       termekek,
       [](size_t i, auto& v) {
         v = {Sz(i), "product " + Sz(i), Sz(100 + i % 900)};
       }},
      {"cities",
       {{"city_id", "int"}, {"city", "text"}},
       varosok,
       [](size_t i, auto& v) {
         v = {Sz(i), "city " + Sz(i)};
       }},
  };
}

std::vector<TablaTerv> Duplicates(size_t n) {
  size_t kulonbozo = Legalabb1(n / 10);
  return {
      {"events",
       {{"id", "int"}, {"g", "int"}, {"v", "text"}},
       n,
       [=](size_t i, auto& v) {
         // The whole row follows from j, so rows whose i differs by kulonbozo are equal: at n =
         // 1000 there are 100 different rows, each written ten times.
         size_t j = Kever(i, kulonbozo);
         v = {Sz(j), Sz(j % 100), "value " + Sz(j)};
       }},
      {"grp",
       {{"g", "int"}, {"label", "text"}},
       100,
       [](size_t i, auto& v) {
         v = {Sz(i), "group " + Sz(i)};
       }},
  };
}

std::vector<TablaTerv> Cross(size_t n) {
  // Here n is the number of row pairs, not of rows a side, and the sides share no column name. For
  // n = 1000 the root 31.6 rounds to 32, which makes 1024 pairs.
  auto oldal = Legalabb1(static_cast<size_t>(std::llround(std::sqrt(static_cast<double>(n)))));
  return {
      {"lhs",
       {{"x", "int"}, {"xs", "text"}},
       oldal,
       [](size_t i, auto& v) {
         v = {Sz(i), "x" + Sz(i)};
       }},
      {"rhs",
       {{"y", "int"}, {"ys", "text"}},
       oldal,
       [](size_t i, auto& v) {
         v = {Sz(i), "y" + Sz(i)};
       }},
  };
}

std::vector<TablaTerv> TwoKeys(size_t n) {
  auto kulcs = [n](size_t i, auto& v, const char* elo) {
    // Splitting j makes only the pair (k1, k2) unique: with n = 2500, j = 1234 gives k1 = 234 and
    // k2 = 1, while 234 and 2234 have the same k1.
    size_t j = Kever(i, n);
    v = {Sz(j % 1000), Sz(j / 1000), elo + Sz(j)};
  };
  return {
      {"a",
       {{"k1", "int"}, {"k2", "int"}, {"va", "text"}},
       n,
       [=](size_t i, auto& v) { kulcs(i, v, "a"); }},
      {"b",
       {{"k1", "int"}, {"k2", "int"}, {"vb", "text"}},
       n,
       [=](size_t i, auto& v) { kulcs(n - 1 - i, v, "b"); }},
  };
}

void Definicio(std::string& ki, const TablaTerv& t) {
  ki += t.nev + "(";
  for (size_t j = 0; j < t.oszlopok.size(); ++j) {
    if (j) ki += ", ";
    ki.append(t.oszlopok[j].first).append(" ").append(t.oszlopok[j].second);
  }
  ki += ")\n";
}

void Sor(std::string& ki, const TablaTerv& t, const std::vector<std::string>& v, bool jelolessel) {
  for (size_t j = 0; j < v.size(); ++j) {
    if (j) ki += ',';
    // Any type word other than exactly "int" counts as text. Values are not escaped, so a
    // generator must not produce commas or quotes.
    bool idezett = jelolessel && t.oszlopok[j].second != "int";
    if (idezett) ki += '\'';
    ki += v[j];
    if (idezett) ki += '\'';
  }
  ki += '\n';
}

void Ment(std::FILE* f, std::string& puffer, bool kell) {
  // Below 1 MiB the text just stays in the buffer; the last call for a file has to pass kell, or
  // that rest is never written.
  if (!kell && puffer.size() < (1 << 20)) return;
  if (std::fwrite(puffer.data(), 1, puffer.size(), f) != puffer.size()) {
    throw std::runtime_error("cannot write workload");
  }
  puffer.clear();
}

std::FILE* Nyit(const std::string& ut) {
  std::FILE* f = std::fopen(ut.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + ut);
  return f;
}

}  // namespace

const std::vector<std::string>& Munkak() {
  static const std::vector<std::string> nevek{"lookup", "star", "duplicates", "cross", "twokeys"};
  return nevek;
}

// An unknown name gives no plans. A known one gives two or more even for n = 0, though some of
// them may then have no rows.
std::vector<TablaTerv> Munka(const std::string& nev, size_t n) {
  if (nev == "lookup") return Lookup(n);
  if (nev == "star") return Star(n);
  if (nev == "duplicates") return Duplicates(n);
  if (nev == "cross") return Cross(n);
  if (nev == "twokeys") return TwoKeys(n);
  return {};
}

std::string Jelolessel(const std::vector<TablaTerv>& terv) {
  std::string ki = "Q(benchmark)\n\n";
  std::vector<std::string> v;
  for (const TablaTerv& t : terv) {
    Definicio(ki, t);
    for (size_t i = 0; i < t.sorok; ++i) {
      // v is reused from row to row and table to table, which works because the lambdas assign it
      // as a whole.
      t.sor(i, v);
      Sor(ki, t, v, true);
    }
    ki += '\n';
  }
  return ki;
}

void Kiir(const std::vector<TablaTerv>& terv, const std::string& mappa) {
  std::FILE* nevek = Nyit(mappa + "/tables");
  for (const TablaTerv& t : terv) std::fprintf(nevek, "%s\n", t.nev.c_str());
  std::fclose(nevek);
  std::FILE* bemenet = Nyit(mappa + "/input.txt");
  std::string be = "Q(benchmark)\n\n", csv;
  std::vector<std::string> v;
  for (const TablaTerv& t : terv) {
    std::FILE* f = Nyit(mappa + "/" + t.nev + ".csv");
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      if (j) csv += ',';
      csv += t.oszlopok[j].first;
    }
    csv += '\n';
    Definicio(be, t);
    for (size_t i = 0; i < t.sorok; ++i) {
      t.sor(i, v);
      Sor(be, t, v, true);
      Sor(csv, t, v, false);
      Ment(bemenet, be, false);
      Ment(f, csv, false);
    }
    be += '\n';
    // Forced so that the file gets its tail, and so that csv is empty again before the next
    // table's header goes in.
    Ment(f, csv, true);
    std::fclose(f);
  }
  Ment(bemenet, be, true);
  std::fclose(bemenet);
}
