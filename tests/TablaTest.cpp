// The table model, its two inserts, value semantics and the writer.
#include <gtest/gtest.h>

#include <sstream>

#include "Tabla.h"
#include "TablaSegito.h"

namespace {

TEST(Tabla, NewTableHasNameAndNoColumns) {
  Tabla t("");
  EXPECT_EQ(t.nev, "");
  EXPECT_TRUE(t.oszlopok.empty());
  EXPECT_EQ(t.Sorok(), 0u);
}

TEST(Tabla, BeszurAppendsColumnsInCallOrderEvenWithSameName) {
  Tabla t("t");
  t.Beszur("a", "int");
  t.Beszur("b", "text");
  t.Beszur("a", "x");
  EXPECT_EQ(Oszlopai(t), (std::vector<std::string>{"a int", "b text", "a x"}));
  for (const Oszlop& o : t.oszlopok) EXPECT_EQ(o.size(), 2u);
}

TEST(Tabla, ObeszurAppendsToFirstColumnOfExactName) {
  Tabla t("t");
  t.Beszur("a", "int");
  t.Beszur("b", "int");
  t.Beszur("a", "int");
  for (const char* v : {"x", "y", "z"}) t.Obeszur("a", v);
  for (const char* nem_egyezik : {"A", " a", "a ", "b "}) t.Obeszur(nem_egyezik, "!");
  EXPECT_EQ(t.oszlopok[0].size(), 5u);
  EXPECT_EQ(t.oszlopok[0][2], "x");
  EXPECT_EQ(t.oszlopok[0][4], "z");
  EXPECT_EQ(t.oszlopok[1].size(), 2u);
  EXPECT_EQ(t.oszlopok[2].size(), 2u);
}

TEST(Tabla, CopiesAreIndependentBothWays) {
  Tabla forras = Tablat("s", {{"a", "int"}}, {{"1"}});
  Tabla masolat = forras;
  masolat.Beszur("b", "int");
  masolat.Obeszur("a", "2");
  forras.Obeszur("a", "3");
  EXPECT_EQ(Szovegkent(forras), "s(a int)\n1\n3\n");
  EXPECT_EQ(Szovegkent(masolat), "s(a int, b int)\n1,\n2,\n");
}

TEST(Tabla, AssignmentLeavesExactlyTheSourceColumns) {
  Tabla cel = Tablat("cel", {{"x", "int"}, {"y", "int"}, {"z", "int"}}, {{"1", "2", "3"}});
  Tabla forras = Tablat("forras", {{"a", "int"}, {"b", "text"}}, {{"4", "5"}});
  cel = forras;
  EXPECT_EQ(Szovegkent(cel), "forras(a int, b text)\n4,'5'\n");
}

struct IroEset {
  const char* leiras;
  Tabla tabla;
  const char* vart;
};

class Iro : public testing::TestWithParam<IroEset> {};

TEST_P(Iro, WritesExactBytes) { EXPECT_EQ(Szovegkent(GetParam().tabla), GetParam().vart); }

INSTANTIATE_TEST_SUITE_P(
    Esetek, Iro,
    testing::Values(
        IroEset{"worked example",
                Tablat("result", {{"a", "int"}, {"b", "text"}, {"c", "int"}},
                       {{"1", "x", "10"}, {"2", "y z", "20"}}),
                "result(a int, b text, c int)\n1,'x',10\n2,'y z',20\n"},
        IroEset{"no rows", Tablat("t", {{"a", "int"}}, {}), "t(a int)\n"},
        IroEset{"one column", Tablat("t", {{"a", "text"}}, {{"p"}, {"q"}}),
                "t(a text)\n'p'\n'q'\n"},
        IroEset{"only the exact word int is bare",
                Tablat("t", {{"a", "Int"}, {"b", " int"}, {"c", "int "}, {"d", "integer"}},
                       {{"1", "2", "3", "4"}}),
                "t(a Int, b  int, c int , d integer)\n'1','2','3','4'\n"},
        IroEset{"empty values", Tablat("t", {{"a", "int"}, {"b", "text"}}, {{"", ""}}),
                "t(a int, b text)\n,''\n"},
        IroEset{"nothing escaped", Tablat("t", {{"a", "int"}, {"b", "text"}}, {{"1,2", "it's"}}),
                "t(a int, b text)\n1,2,'it's'\n"},
        IroEset{"no columns", Tabla("result"), "result()\n"}),
    LeirasSzerint<IroEset>);

TEST(Iro, RowsAreCountedOnTheFirstColumn) {
  Tabla t = Tablat("t", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}});
  t.oszlopok[1].push_back("surplus");
  EXPECT_EQ(Szovegkent(t), "t(a int, b int)\n1,2\n");
  t.oszlopok[0].push_back("3");
  t.oszlopok[1].pop_back();
  t.oszlopok[1].pop_back();
  EXPECT_EQ(Szovegkent(t), "t(a int, b int)\n1,\n3,\n");
}

TEST(Iro, LeavesTheTableUnchanged) {
  Tabla t = Tablat("t", {{"a", "int"}, {"b", "text"}}, {{"1", "x"}});
  std::string egyszer = Szovegkent(t);
  EXPECT_EQ(Szovegkent(t), egyszer);
}

}  // namespace
