// The CSV conversions, as tables of cases: CSV into table blocks, each
// refusal with its line, and table blocks back into CSV.
#include <gtest/gtest.h>

#include <string>

#include "CsvConvert.h"
#include "TableBuilders.h"

namespace tablajoin {
namespace {

// The block, or "refused LINE: message".
std::string Block(const std::string& csv, const std::string& name = "t") {
  // A refusal is turned into text as well, so one string comparison checks accepted and refused
  // input alike. Only CsvError is caught: anything else thrown leaves this function and fails the
  // test.
  try {
    return CsvToBlock(name, csv);
  } catch (const CsvError& e) {
    return "refused " + std::to_string(e.line()) + ": " + e.what();
  }
}

// A column is int only if each of its values reads as one; otherwise it is varchar of its longest
// value, counted in bytes. The two accented letters take two bytes each, so that value of three
// characters gives 2 + 1 + 2 = varchar(5).
TEST(CsvToBlock, ReadsAsTheRfcSays) {
  const struct {
    const char* description;
    // The literal with the byte-order mark breaks off before a,b because a hex escape takes in
    // every hex digit after it, and would run on into the a.
    std::string csv, block;
  } cases[] = {
      {"plain", "a,b\n1,x\n", "t(a int, b varchar(1))\n1,'x'\n"},
      {"quoted comma and doubled quote", "a\n\"Smith, John\"\n\"say \"\"hi\"\"\"\n",
       "t(a varchar(11))\n'Smith, John'\n'say \"hi\"'\n"},
      {"CRLF and a byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\r\n1,2\r\n",
       "t(a int, b int)\n1,2\n"},
      {"no final line break", "a\n1", "t(a int)\n1\n"},
      {"empty lines at the end dropped", "a\n1\n\n\r\n\n", "t(a int)\n1\n"},
      {"an empty line inside is one empty field", "a\nx\n\ny\n", "t(a varchar(1))\n'x'\n''\n'y'\n"},
      {"spaces are data", "a,b\n 1 , x \n", "t(a varchar(3), b varchar(3))\n' 1 ',' x '\n"},
      {"what counts as an integer", "a,b,c,d,e\n-3,007,1.5,+1,\n",
       "t(a int, b int, c varchar(3), d varchar(2), e varchar(0))\n-3,007,'1.5','+1',''\n"},
      {"longest value in bytes", "a\n\xc3\xa9t\xc3\xa9\nx\n",
       "t(a varchar(5))\n'\xc3\xa9t\xc3\xa9'\n'x'\n"},
      {"a quote in an int column cannot happen, a CR in text is carried", "a\n\"x\ry\"\n",
       "t(a varchar(3))\n'x\ry'\n"},
      {"commas and quotes in names are not allowed, other bytes are", "k\xff,\"a'b\"\n1,2\n",
       "t(k\xff int, a'b int)\n1,2\n"},
  };
  // Block is called without a name, so each expected block starts with its default, t.
  for (const auto& c : cases) EXPECT_EQ(Block(c.csv), c.block) << c.description;
}

TEST(CsvToBlock, RefusesWhatTheNotationCannotCarry) {
  const struct {
    std::string csv, name, refusal;
  } cases[] = {
      {"a\n\"x\ny\"\n", "t",
       "refused 2: a value holds a line feed, which the notation cannot carry"},
      {"a\n\"x\r\ny\"\n", "t",
       "refused 2: a value holds a line feed, which the notation cannot carry"},
      {"a\nok\n\"it's\"\n", "t",
       "refused 3: a value holds a ', which the notation cannot carry in a quoted value"},
      {"a b\n1\n", "t",
       "refused 1: column name 'a b' holds a blank, which the notation would read differently"},
      {"a,\"b,c\"\n1,2\n", "t",
       "refused 1: column name 'b,c' holds a comma, which the notation would read differently"},
      {"f(x)\n1\n", "t",
       "refused 1: column name 'f(x)' holds a parenthesis, which the notation would read "
       "differently"},
      {"a,\n1,2\n", "t",
       "refused 1: column name '' is empty, which the notation would read differently"},
      {"a\n1\n", "my table",
       "refused 0: table name 'my table' holds a blank, which the notation would read "
       "differently"},
      {"a,b,a\n1,2,3\n", "t", "refused 1: column 'a' is named twice"},
      {"a,b\n1,2\n3\n", "t", "refused 3: row has 1 fields, the header row 2"},
      {"a,b\n1,2,3\n", "t", "refused 2: row has 3 fields, the header row 2"},
      {"a,b\n1,2\n\n3,4\n", "t", "refused 3: row has 1 fields, the header row 2"},
      {"", "t", "refused 0: no header row"},
      {"a,b\n", "t", "refused 0: no rows: a table in the notation has at least one row"},
      {"a\n\"open\n", "t", "refused 2: a quoted field is not closed"},
      {"a\nx\"y\n", "t",
       "refused 2: a double quote stands inside an unquoted field, or after a quoted one without "
       "a comma"},
  };
  for (const auto& c : cases) EXPECT_EQ(Block(c.csv, c.name), c.refusal) << c.csv;
}

TEST(CsvToBlock, TableNamesComeFromTheFileName) {
  EXPECT_EQ(TableNameOf("data/customers.csv"), "customers");
  EXPECT_EQ(TableNameOf("orders"), "orders");
  EXPECT_EQ(TableNameOf("/tmp/x.tar.csv"), "x.tar");
  // With nothing before the extension the name is kept whole, since cutting it would leave the
  // table without a name.
  EXPECT_EQ(TableNameOf(".csv"), ".csv");
  // Each block ends with its own line feed, so one more between blocks makes the empty line that
  // ends a table.
  EXPECT_EQ(TablesInput({"a", "b"}, {"a(x int)\n1\n", "b(y int)\n2\n"}),
            "Q(a, b)\n\na(x int)\n1\n\nb(y int)\n2\n");
}

TEST(TableToCsv, QuotesOnlyWhereCsvNeedsIt) {
  // The row of two empty values needs no quotes: its comma already makes it a line that is not
  // empty.
  Tabla t = MakeTable("result", {{"a", "int"}, {"b text", "text"}},
                      {{"1", "plain"},
                       {"2", "with, comma"},
                       {"3", "with \"quote\""},
                       {"4", "line\rbreak"},
                       {"", ""},
                       {"5", " spaced "}});
  EXPECT_EQ(TableToCsv(t),
            "a,b text\n1,plain\n2,\"with, comma\"\n3,\"with \"\"quote\"\"\"\n4,\"line\rbreak\"\n"
            ",\n5, spaced \n");
  // In a single column an empty value would leave an empty line, which CsvToBlock drops at the end
  // of a file, so it is written as a pair of quotes.
  EXPECT_EQ(TableToCsv(MakeTable("r", {{"a", "text"}}, {{""}, {"x"}})), "a\n\"\"\nx\n");
  EXPECT_EQ(TableToCsv(MakeTable("r", {{"", "int"}}, {{"1"}})), "\"\"\n1\n");
  // A first name that begins with a byte-order mark is quoted, or a reader
  // would take the mark for the file's and drop it.
  const std::string csv = TableToCsv(
      MakeTable("r", {{"\xEF\xBB\xBFk", "int"}, {"\xEF\xBB\xBFv", "int"}}, {{"1", "2"}}));
  EXPECT_EQ(csv, "\"\xEF\xBB\xBFk\",\xEF\xBB\xBFv\n1,2\n");
  // Reading the CSV back shows that both marks survive as part of the column names.
  EXPECT_EQ(Block(csv), "t(\xEF\xBB\xBFk int, \xEF\xBB\xBFv int)\n1,2\n");
}

// The result block follows the copy of the input, whatever the input held.
TEST(BlockOfOutput, FindsTheResultAfterTheCopy) {
  // The copied input has a table called result of its own, with one column fewer than the real
  // one. Were that block picked, the CSV would be k and 1 instead of k,v and 1,x.
  const std::string copy = "H(a)\n\nresult(k int)\n1\n\nT(k int, v text)\n1,'x'\n";
  const std::string output = copy + "\nresult(k int, v text)\n1,'x'\n";
  EXPECT_EQ(TableToCsv(BlockOfOutput(output, "result")), "k,v\n1,x\n");
  EXPECT_EQ(TableToCsv(BlockOfOutput(output, "T")), "k,v\n1,x\n");
  // An input without a final line feed: the result follows its last line.
  EXPECT_EQ(TableToCsv(BlockOfOutput("H(a)\n\nT(k int)\n1\nresult(k int)\n1\n", "result")),
            "k\n1\n");
  // A result without rows is still a block, and gives the header line alone.
  EXPECT_EQ(TableToCsv(BlockOfOutput("H(a)\n\nT(k int)\n1\n\nresult(k int)\n", "result")), "k\n");
  // The second text does start a block of the right name, but its column has no type word.
  for (const std::string& bad : {std::string("no result here\n"), std::string("result(k)\n")}) {
    EXPECT_THROW(BlockOfOutput(bad, "result"), CsvError) << bad;
  }
  EXPECT_THROW(BlockOfOutput(output, "missing"), CsvError);
}

}  // namespace
}  // namespace tablajoin
