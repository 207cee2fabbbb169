// The table model, its two inserts, value semantics and the writer.
#include <gtest/gtest.h>

#include <sstream>

#include "Tabla.h"
#include "TableBuilders.h"

namespace tablajoin {
namespace {

// With no first column to count on, Rows() must still answer 0, and an empty name is kept as it
// is.
TEST(Tabla, NewTableHasNameAndNoColumns) {
  Tabla t("");
  EXPECT_EQ(t.nev, "");
  EXPECT_TRUE(t.oszlopok.empty());
  EXPECT_EQ(t.Rows(), 0u);
}

// A new column already holds two entries, its name and its type, so its size is 2 before any value
// is added. A repeated name makes a further column and does not replace the first.
TEST(Tabla, BeszurAppendsColumnsInCallOrderEvenWithSameName) {
  Tabla t("t");
  t.Beszur("a", "int");
  t.Beszur("b", "text");
  t.Beszur("a", "x");
  EXPECT_EQ(ColumnsOf(t), (std::vector<std::string>{"a int", "b text", "a x"}));
  for (const Oszlop& column : t.oszlopok) EXPECT_EQ(column.size(), 2u);
}

// Values start at index 2, after name and type: three appends make the size 5, with "x" at 2 and
// "z" at 4. Names differing in case or by a space match nothing and their value is dropped, so the
// other columns stay at 2.
TEST(Tabla, ObeszurAppendsToFirstColumnOfExactName) {
  Tabla t("t");
  t.Beszur("a", "int");
  t.Beszur("b", "int");
  t.Beszur("a", "int");
  for (const char* v : {"x", "y", "z"}) t.Obeszur("a", v);
  for (const char* mismatch : {"A", " a", "a ", "b "}) t.Obeszur(mismatch, "!");
  EXPECT_EQ(t.oszlopok[0].size(), 5u);
  EXPECT_EQ(t.oszlopok[0][2], "x");
  EXPECT_EQ(t.oszlopok[0][4], "z");
  EXPECT_EQ(t.oszlopok[1].size(), 2u);
  EXPECT_EQ(t.oszlopok[2].size(), 2u);
}

// Each side is changed after the copy, so shared storage would show in either text. The copy's
// column b never gets a value, and its two rows end in an empty one.
TEST(Tabla, CopiesAreIndependentBothWays) {
  Tabla source = MakeTable("s", {{"a", "int"}}, {{"1"}});
  Tabla copy = source;
  copy.Beszur("b", "int");
  copy.Obeszur("a", "2");
  source.Obeszur("a", "3");
  EXPECT_EQ(AsText(source), "s(a int)\n1\n3\n");
  EXPECT_EQ(AsText(copy), "s(a int, b int)\n1,\n2,\n");
}

// The target starts with more columns than the source, so a leftover third column would show in
// the header.
TEST(Tabla, AssignmentLeavesExactlyTheSourceColumns) {
  Tabla target = MakeTable("target", {{"x", "int"}, {"y", "int"}, {"z", "int"}}, {{"1", "2", "3"}});
  Tabla source = MakeTable("source", {{"a", "int"}, {"b", "text"}}, {{"4", "5"}});
  target = source;
  EXPECT_EQ(AsText(target), "source(a int, b text)\n4,'5'\n");
}

struct WriterCase {
  const char* description;
  Tabla table;
  const char* expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.description; }

class Writer : public testing::TestWithParam<WriterCase> {};

TEST_P(Writer, WritesExactBytes) { EXPECT_EQ(AsText(GetParam().table), GetParam().expected); }

// A type other than exactly "int" puts its values in quotes, and the header keeps the type's own
// spaces, hence the two before " int". Commas and quotes inside values pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, Writer,
    testing::Values(
        WriterCase{"worked example",
                   MakeTable("result", {{"a", "int"}, {"b", "text"}, {"c", "int"}},
                             {{"1", "x", "10"}, {"2", "y z", "20"}}),
                   "result(a int, b text, c int)\n1,'x',10\n2,'y z',20\n"},
        WriterCase{"no rows", MakeTable("t", {{"a", "int"}}, {}), "t(a int)\n"},
        WriterCase{"one column", MakeTable("t", {{"a", "text"}}, {{"p"}, {"q"}}),
                   "t(a text)\n'p'\n'q'\n"},
        WriterCase{"only the exact word int is bare",
                   MakeTable("t", {{"a", "Int"}, {"b", " int"}, {"c", "int "}, {"d", "integer"}},
                             {{"1", "2", "3", "4"}}),
                   "t(a Int, b  int, c int , d integer)\n'1','2','3','4'\n"},
        WriterCase{"empty values", MakeTable("t", {{"a", "int"}, {"b", "text"}}, {{"", ""}}),
                   "t(a int, b text)\n,''\n"},
        WriterCase{"nothing escaped",
                   MakeTable("t", {{"a", "int"}, {"b", "text"}}, {{"1,2", "it's"}}),
                   "t(a int, b text)\n1,2,'it's'\n"},
        WriterCase{"no columns", Tabla("result"), "result()\n"}),
    ByDescription<WriterCase>);

// A surplus value in b adds no row. The two pops then remove "surplus" and "2", leaving b just its
// name and type, so both rows of a are written with an empty b.
TEST(Writer, RowsAreCountedOnTheFirstColumn) {
  Tabla t = MakeTable("t", {{"a", "int"}, {"b", "int"}}, {{"1", "2"}});
  t.oszlopok[1].push_back("surplus");
  EXPECT_EQ(AsText(t), "t(a int, b int)\n1,2\n");
  t.oszlopok[0].push_back("3");
  t.oszlopok[1].pop_back();
  t.oszlopok[1].pop_back();
  EXPECT_EQ(AsText(t), "t(a int, b int)\n1,\n3,\n");
}

TEST(Writer, LeavesTheTableUnchanged) {
  Tabla t = MakeTable("t", {{"a", "int"}, {"b", "text"}}, {{"1", "x"}});
  std::string once = AsText(t);
  EXPECT_EQ(AsText(t), once);
}

}  // namespace
}  // namespace tablajoin
