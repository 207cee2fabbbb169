// Hostile and large inputs, end to end: the program must finish, and carry
// every byte it was given into the result unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Folyamat.h"

namespace {

const std::string kProgram = TABLAJOIN_BIN;

// Runs the program on `be` and returns the output file after the copy of the
// input, that is, the result block.
std::string Eredmeny(const std::string& be, int vart_allapot = 0) {
  Munkamappa m;
  Letrehoz(m / "in.txt", be);
  Futas f = Futtat(kProgram, {"in.txt", "out.txt"}, m.ut());
  EXPECT_EQ(f.allapot, vart_allapot) << f.hibakimenet;
  std::string ki = Tartalom(m / "out.txt");
  EXPECT_TRUE(ki.compare(0, be.size(), be) == 0) << "the copy of the input is not intact";
  return ki.size() > be.size() + 1 ? ki.substr(be.size() + 1) : "";
}

TEST(Nagy, OneLineOfFiftyMegabytes) {
  std::string ertek(50 << 20, 'v');
  EXPECT_TRUE(Eredmeny("H(a)\n\nT(a text)\n'" + ertek + "'\n") ==
              "result(a text)\n'" + ertek + "'\n");
}

TEST(Nagy, TenThousandColumns) {
  std::string a = "A(", b = "B(", sor_a, sor_b;
  for (int j = 0; j < 10000; ++j) {
    std::string n = "c" + std::to_string(j);
    a += (j ? ", " : "") + n + " int";
    sor_a += (j ? "," : "") + std::to_string(j);
    if (j % 2 == 0) {  // B shares every other column and adds one of its own
      b += (j ? ", " : "") + n + " int";
      sor_b += (j ? "," : "") + std::to_string(j);
    }
  }
  std::string ki =
      Eredmeny("H(a)\n\n" + a + ")\n" + sor_a + "\n\n" + b + ", z text)\n" + sor_b + ",'zz'\n");
  ASSERT_EQ(std::count(ki.begin(), ki.end(), '\n'), 2);
  EXPECT_EQ(ki.rfind("result(c0 int, c1 int, c10 int, ", 0), 0u);
  EXPECT_NE(ki.find(", z text)\n0,1,10,"), std::string::npos);
  EXPECT_EQ(std::count(ki.begin(), ki.end(), ','), 2 * 10000);
}

TEST(Nagy, ChainOfAThousandTables) {
  std::string be = "H(a)\n\n";
  for (int i = 0; i < 1000; ++i) {
    // Each table shares k with the rest and adds a column of its own.
    be += "T" + std::to_string(i) + "(k int, v" + std::to_string(1000 + i) + " int)\n";
    be += "1," + std::to_string(i) + "\n2," + std::to_string(i) + "\n\n";
  }
  std::string ki = Eredmeny(be);
  std::string fej = "result(k int", sor1 = "1", sor2 = "2";
  for (int i = 0; i < 1000; ++i) {
    fej += ", v" + std::to_string(1000 + i) + " int";
    sor1 += "," + std::to_string(i);
    sor2 += "," + std::to_string(i);
  }
  EXPECT_TRUE(ki == fej + ")\n" + sor1 + "\n" + sor2 + "\n");
}

// A table as plain lists, for the reference below.
struct Sima {
  std::vector<std::string> nevek, tipusok;
  std::vector<std::vector<std::string>> sorok;
};

// The values of a row as one string; none of the values below holds '|'.
std::string Egyben(const std::vector<std::string>& ertekek) {
  std::string ki;
  for (const std::string& e : ertekek) ki += e + '|';
  return ki;
}

Sima Tisztan(Sima t) {
  std::unordered_set<std::string> latott;
  std::vector<std::vector<std::string>> maradok;
  for (size_t r = t.sorok.size(); r-- > 0;) {
    if (latott.insert(Egyben(t.sorok[r])).second) maradok.push_back(t.sorok[r]);
  }
  std::reverse(maradok.begin(), maradok.end());
  t.sorok = std::move(maradok);
  return t;
}

// The join the plain way, with a hash map over B's keys.
Sima Osszekapcsolva(const Sima& a, const Sima& b) {
  std::vector<size_t> ka, kb, b_sajat;
  for (size_t j = 0; j < b.nevek.size(); ++j) {
    auto hol = std::find(a.nevek.begin(), a.nevek.end(), b.nevek[j]);
    if (hol == a.nevek.end()) {
      b_sajat.push_back(j);
    } else {
      ka.push_back(static_cast<size_t>(hol - a.nevek.begin()));
      kb.push_back(j);
    }
  }
  auto kulcs = [](const std::vector<std::string>& sor, const std::vector<size_t>& k) {
    std::string ki;
    for (size_t j : k) ki += sor[j] + '|';
    return ki;
  };
  std::unordered_map<std::string, std::vector<size_t>> b_sorai;
  for (size_t r = 0; r < b.sorok.size(); ++r) b_sorai[kulcs(b.sorok[r], kb)].push_back(r);
  Sima ki{a.nevek, a.tipusok, {}};
  for (size_t j : b_sajat) {
    ki.nevek.push_back(b.nevek[j]);
    ki.tipusok.push_back(b.tipusok[j]);
  }
  for (const auto& sor : a.sorok) {
    auto talalat = b_sorai.find(kulcs(sor, ka));
    if (talalat == b_sorai.end()) continue;
    for (size_t r : talalat->second) {
      ki.sorok.push_back(sor);
      for (size_t j : b_sajat) ki.sorok.back().push_back(b.sorok[r][j]);
    }
  }
  return ki;
}

std::string Blokkja(const Sima& t, const std::string& nev, std::vector<size_t> sorrend = {}) {
  if (sorrend.empty()) {
    sorrend.resize(t.nevek.size());
    std::iota(sorrend.begin(), sorrend.end(), size_t{0});
  }
  std::string ki = nev + "(";
  for (size_t j : sorrend) ki += (ki.back() == '(' ? "" : ", ") + t.nevek[j] + " " + t.tipusok[j];
  ki += ")\n";
  for (const auto& sor : t.sorok) {
    for (size_t j : sorrend) {
      const bool idezett = t.tipusok[j] != "int";
      ki += (idezett ? "'" : "") + sor[j] + (idezett ? "'," : ",");
    }
    ki.back() = '\n';
  }
  return ki;
}

// Tables of tens of thousands of rows, with repeated rows, shared keys and
// values of every length, go the way real inputs do: blocks read in halves,
// joins on both threads, the result written in chunks. The outcome must be
// that of the plain reference: clean each table, join in input order, clean
// again, columns in name order.
TEST(Nagy, LargeChainMatchesAPlainReference) {
  std::mt19937 g(99);
  auto szam = [&](unsigned n) { return std::to_string(g() % n); };
  Sima t0{{"k", "a"}, {"int", "text"}, {}}, t1{{"k", "j", "b"}, {"int", "int", "text"}, {}},
      t2{{"j", "c"}, {"int", "varchar(9)"}, {}};
  const std::string hosszu(40, 'L');
  for (int r = 0; r < 40000; ++r) t0.sorok.push_back({szam(12000), szam(3)});
  for (int r = 0; r < 50000; ++r) {
    t1.sorok.push_back({szam(12000), szam(20000), g() % 50 ? "b-value-" + szam(2) : hosszu});
  }
  for (int r = 0; r < 40000; ++r) t2.sorok.push_back({szam(20000), "val" + szam(100000000)});

  Sima vart = Tisztan(t0);
  for (const Sima* t : {&t1, &t2}) vart = Tisztan(Osszekapcsolva(Tisztan(*t), vart));
  std::vector<size_t> sorrend(vart.nevek.size());
  std::iota(sorrend.begin(), sorrend.end(), size_t{0});
  std::stable_sort(sorrend.begin(), sorrend.end(),
                   [&](size_t x, size_t y) { return vart.nevek[x] < vart.nevek[y]; });
  ASSERT_GT(vart.sorok.size(), 40000u);

  const std::string be =
      "H(a)\n\n" + Blokkja(t0, "T0") + "\n" + Blokkja(t1, "T1") + "\n" + Blokkja(t2, "T2");
  EXPECT_TRUE(Eredmeny(be) == Blokkja(vart, "result", sorrend));
}

TEST(Nagy, EveryByteButLineFeedIsCarried) {
  std::string bajtok;
  for (int c = 0; c < 256; ++c) {
    if (c != '\n' && c != '\'') bajtok += static_cast<char>(c);
  }
  // Quoted, the value may hold commas; bare, a quote after its first byte.
  std::string bare = "x" + bajtok;
  bare.erase(std::remove(bare.begin(), bare.end(), ','), bare.end());
  std::string be =
      "H(a)\n\nT(k int, q text, b int)\n1,'" + bajtok + "'," + bare + "'\n\n" + "U(k int)\n1\n";
  EXPECT_TRUE(Eredmeny(be) == "result(b int, k int, q text)\n" + bare + "',1,'" + bajtok + "'\n");
}

}  // namespace
