// Join, its clean-up and the join chain, against worked cases and against a
// plain nested-loop reference on many random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "Lanc.h"
#include "Nezet.h"
#include "Tabla.h"
#include "TablaSegito.h"

namespace {

struct JoinEset {
  const char* leiras;
  Tabla a, b;
  std::vector<std::string> oszlopok;
  Sorlista sorok;
};

class JoinEsetek : public testing::TestWithParam<JoinEset> {};

TEST_P(JoinEsetek, GivesCleanedResult) {
  const JoinEset& e = GetParam();
  Tabla a = e.a, b = e.b;
  Tabla eredmeny = a.Join(b);
  EXPECT_EQ(eredmeny.nev, "result");
  EXPECT_EQ(Oszlopai(eredmeny), e.oszlopok);
  EXPECT_EQ(Sorai(eredmeny), e.sorok);
  EXPECT_EQ(Szovegkent(a), Szovegkent(e.a)) << "table A changed";
  EXPECT_EQ(Szovegkent(b), Szovegkent(e.b)) << "table B changed";
}

INSTANTIATE_TEST_SUITE_P(
    Esetek, JoinEsetek,
    testing::Values(
        JoinEset{
            "RepeatedValuesOnBothSides",
            Tablat("A", {{"id", "int"}, {"color", "text"}},
                   {{"1", "red"}, {"2", "blue"}, {"1", "green"}}),
            Tablat("B", {{"id", "int"}, {"weight", "int"}},
                   {{"1", "10"}, {"3", "30"}, {"1", "11"}}),
            {"color text", "id int", "weight int"},
            {{"red", "1", "10"}, {"red", "1", "11"}, {"green", "1", "10"}, {"green", "1", "11"}}},
        JoinEset{"CrossProduct",
                 Tablat("A", {{"p", "int"}}, {{"1"}, {"2"}}),
                 Tablat("B", {{"q", "text"}, {"r", "int"}}, {{"u", "7"}, {"v", "8"}, {"w", "9"}}),
                 {"p int", "q text", "r int"},
                 {{"1", "u", "7"},
                  {"1", "v", "8"},
                  {"1", "w", "9"},
                  {"2", "u", "7"},
                  {"2", "v", "8"},
                  {"2", "w", "9"}}},
        JoinEset{"TypeWordsDiffer",
                 Tablat("A", {{"id", "int"}}, {{"1"}, {"2"}}),
                 Tablat("B", {{"id", "text"}, {"w", "int"}}, {{"1", "5"}, {"2", "6"}}),
                 {"id int", "w int"},
                 {{"1", "5"}, {"2", "6"}}},
        JoinEset{"EveryColumnOfBShared",
                 Tablat("A", {{"k", "int"}, {"v", "text"}}, {{"1", "x"}, {"2", "y"}}),
                 Tablat("B", {{"k", "text"}}, {{"1"}, {"1"}, {"2"}}),
                 {"k int", "v text"},
                 {{"1", "x"}, {"2", "y"}}},
        JoinEset{"SharedColumnNoRows",
                 Tablat("A", {{"k", "int"}, {"a", "int"}}, {}),
                 Tablat("B", {{"b", "int"}, {"k", "int"}}, {{"1", "2"}}),
                 {"a int", "b int", "k int"},
                 {}},
        JoinEset{"CrossProductNoRows",
                 Tablat("A", {{"a", "int"}}, {{"1"}}),
                 Tablat("B", {{"b", "int"}}, {}),
                 {"a int", "b int"},
                 {}},
        JoinEset{"TwoSharedColumnsMustBothMatch",
                 Tablat("A", {{"k", "int"}, {"m", "int"}, {"a", "text"}},
                        {{"1", "1", "p"}, {"2", "2", "q"}}),
                 Tablat("B", {{"k", "int"}, {"m", "int"}, {"b", "text"}},
                        {{"1", "2", "r"}, {"2", "2", "s"}}),
                 {"a text", "b text", "k int", "m int"},
                 {{"q", "s", "2", "2"}}},
        JoinEset{"ValueEqualToNameIsAnOrdinaryValue",
                 Tablat("A", {{"k", "int"}}, {{"k"}, {"int"}}),
                 Tablat("B", {{"k", "int"}, {"v", "int"}}, {{"int", "1"}}),
                 {"k int", "v int"},
                 {{"int", "1"}}},
        JoinEset{"RepeatedRowsKeepTheLastCopy",
                 Tablat("A", {{"k", "int"}, {"v", "int"}}, {{"1", "a"}, {"1", "b"}, {"1", "a"}}),
                 Tablat("B", {{"k", "int"}}, {{"1"}}),
                 {"k int", "v int"},
                 {{"1", "b"}, {"1", "a"}}}),
    LeirasSzerint<JoinEset>);

Tabla EgyOszlopos(const std::vector<std::string>& ertekek) {
  Sorlista sorok;
  for (const auto& v : ertekek) sorok.push_back({v});
  return Tablat("t", {{"a", "text"}}, sorok);
}

TEST(SorokatEgyedit, KeepsLastCopiesInOrder) {
  struct Eset {
    std::vector<std::string> be, ki;
  };
  for (const Eset& e : std::vector<Eset>{{{}, {}},
                                         {{"A"}, {"A"}},
                                         {{"A", "A"}, {"A"}},
                                         {{"A", "B", "A"}, {"B", "A"}},
                                         {{"A", "B", "A", "C", "B"}, {"A", "C", "B"}},
                                         {{"A", "A", "A", "A", "A"}, {"A"}},
                                         {{"a", "A", "a "}, {"a", "A", "a "}}}) {
    Tabla t = EgyOszlopos(e.be);
    SorokatEgyedit(t);
    EXPECT_EQ(Sorai(t), Sorai(EgyOszlopos(e.ki)));
  }
}

TEST(SorokatEgyedit, RowsMustAgreeInEveryColumn) {
  Tabla t =
      Tablat("t", {{"a", "int"}, {"b", "int"}}, {{"1", "x"}, {"1", "y"}, {"2", "y"}, {"1", "x"}});
  SorokatEgyedit(t);
  EXPECT_EQ(Sorai(t), (Sorlista{{"1", "y"}, {"2", "y"}, {"1", "x"}}));
}

TEST(OszlopokatRendez, SortsByUnsignedBytesAndKeepsEqualNamesInOrder) {
  Tabla t = Tablat("t",
                   {{"b", "1"},
                    {"a", "2"},
                    {"B", "3"},
                    {"id2", "4"},
                    {"id", "5"},
                    {"\xc3\xa9", "6"},
                    {"z", "7"},
                    {"a", "8"}},
                   {{"b", "a", "B", "id2", "id", "e", "z", "a2"}});
  OszlopokatRendez(t);
  EXPECT_EQ(Oszlopai(t), (std::vector<std::string>{"B 3", "a 2", "a 8", "b 1", "id 5", "id2 4",
                                                   "z 7", "\xc3\xa9 6"}));
  EXPECT_EQ(Sorai(t), (Sorlista{{"B", "a", "a2", "b", "id", "id2", "z", "e"}}));
}

// The reference: a row-by-row table and the plainest algorithms for the
// outcome that Join promises.
struct Sima {
  std::vector<std::string> nevek, tipusok;
  Sorlista sorok;
};

Sima Simava(const Tabla& t) {
  Sima s;
  for (const Oszlop& o : t.oszlopok) {
    s.nevek.emplace_back(o.Nev());
    s.tipusok.emplace_back(o.Tipus());
  }
  s.sorok = Sorai(t);
  return s;
}

Sima SimaJoin(const Sima& a, const Sima& b) {
  Sima r{a.nevek, a.tipusok, {}};
  std::vector<std::pair<size_t, size_t>> kozos;
  std::vector<size_t> b_sajat;
  for (size_t j = 0; j < b.nevek.size(); ++j) {
    auto it = std::find(a.nevek.begin(), a.nevek.end(), b.nevek[j]);
    if (it == a.nevek.end()) {
      b_sajat.push_back(j);
      r.nevek.push_back(b.nevek[j]);
      r.tipusok.push_back(b.tipusok[j]);
    } else {
      kozos.emplace_back(it - a.nevek.begin(), j);
    }
  }
  for (const auto& sa : a.sorok) {
    for (const auto& sb : b.sorok) {
      bool egyezik = true;
      for (auto [i, j] : kozos) egyezik = egyezik && sa[i] == sb[j];
      if (!egyezik) continue;
      auto sor = sa;
      for (size_t j : b_sajat) sor.push_back(sb[j]);
      r.sorok.push_back(sor);
    }
  }
  return r;
}

bool Kisebb(const std::string& x, const std::string& y) {
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    auto bx = static_cast<unsigned char>(x[i]), by = static_cast<unsigned char>(y[i]);
    if (bx != by) return bx < by;
  }
  return x.size() < y.size();
}

Sima SimaTisztit(Sima t) {
  Sorlista maradt;
  for (auto sor = t.sorok.begin(); sor != t.sorok.end(); ++sor) {
    if (std::find(sor + 1, t.sorok.end(), *sor) == t.sorok.end()) maradt.push_back(*sor);
  }
  t.sorok = maradt;
  // Exchange sort of the columns, moving whole columns.
  for (bool csere = true; csere;) {
    csere = false;
    for (size_t p = 0; p + 1 < t.nevek.size(); ++p) {
      if (!Kisebb(t.nevek[p + 1], t.nevek[p])) continue;
      csere = true;
      std::swap(t.nevek[p], t.nevek[p + 1]);
      std::swap(t.tipusok[p], t.tipusok[p + 1]);
      for (auto& sor : t.sorok) std::swap(sor[p], sor[p + 1]);
    }
  }
  return t;
}

// Small tables over few names and values, so that sharing, matching and
// repeated rows all happen often; names within a table are distinct. The
// last value is too long for a column's slots, so columns that hold it keep
// their values the other way, and are matched against columns that do not.
Tabla Veletlen(std::mt19937& g) {
  static const std::vector<std::string> nevek{"a", "b", "c", "d", "B"};
  static const std::vector<std::string> ertekek{"",  "1",    "2",
                                                "x", "\xff", "a value too long for a slot"};
  std::vector<std::string> valasztott = nevek;
  std::shuffle(valasztott.begin(), valasztott.end(), g);
  valasztott.resize(1 + g() % 3);
  Tabla t("t");
  for (const auto& n : valasztott) t.Beszur(n, g() % 2 ? "int" : "text");
  size_t sorok = g() % 7;
  for (size_t r = 0; r < sorok; ++r) {
    for (Oszlop& o : t.oszlopok) o.push_back(ertekek[g() % (2 + g() % 5)]);
  }
  return t;
}

void VartEgyezik(const Tabla& kapott, const Sima& vart) {
  Sima k = Simava(kapott);
  ASSERT_EQ(k.nevek, vart.nevek);
  ASSERT_EQ(k.tipusok, vart.tipusok);
  ASSERT_EQ(k.sorok, vart.sorok);
}

TEST(JoinVeletlen, MatchesNestedLoopReference) {
  std::mt19937 g(12345);
  for (int kor = 0; kor < 3000; ++kor) {
    Tabla a = Veletlen(g), b = Veletlen(g);
    SCOPED_TRACE("A:\n" + Szovegkent(a) + "B:\n" + Szovegkent(b));
    VartEgyezik(a.Join(b), SimaTisztit(SimaJoin(Simava(a), Simava(b))));
  }
}

// The chain cleans once instead of after every join; it must not show.
TEST(OsszefuzVeletlen, MatchesJoinAfterJoin) {
  std::mt19937 g(777);
  for (int kor = 0; kor < 1500; ++kor) {
    std::vector<Tabla> tablak(1 + g() % 4, Tabla(""));
    for (Tabla& t : tablak) t = Veletlen(g);
    Sima vart = SimaTisztit(Simava(tablak[0]));
    for (size_t i = 1; i < tablak.size(); ++i) {
      vart = SimaTisztit(SimaJoin(Simava(tablak[i]), vart));
    }
    Tabla kapott = Megvalosit(Osszefuz(tablak), "result");
    EXPECT_EQ(kapott.nev, "result");
    VartEgyezik(kapott, vart);
  }
}

TEST(Osszefuz, LaterTableIsTableA) {
  Tabla t1 = Tablat("t1", {{"k", "text"}, {"x", "int"}}, {{"1", "a"}, {"2", "b"}});
  Tabla t2 = Tablat("t2", {{"k", "int"}}, {{"2"}, {"1"}});
  std::vector<Tabla> tablak{t1, t2};
  Tabla kapott = Megvalosit(Osszefuz(tablak), "result");
  EXPECT_EQ(Szovegkent(kapott), "result(k int, x int)\n2,b\n1,a\n");
}

TEST(Osszekapcsol, RefusesResultsPastTheRowLimit) {
  Tabla a("a"), b("b");
  a.Beszur("x", "int");
  b.Beszur("y", "int");
  for (int i = 0; i < 70000; ++i) {
    a.oszlopok[0].push_back("1");
    b.oszlopok[0].push_back("2");
  }
  EXPECT_THROW(Osszekapcsol(a, b), std::length_error);
  EXPECT_THROW(Kapcsol(Nezet(a), Nezet(b)), std::length_error);
}

}  // namespace
