// The reader, as a table of inputs and the tables (or the error) they give.
#include <gtest/gtest.h>

#include <array>

#include "Reader.h"
#include "TableBuilders.h"

namespace tablajoin {
namespace {

// One line per table: name(column type|...) and then [value|...] per row.
std::string Fingerprint(const std::vector<Tabla>& tables) {
  std::string out;
  for (const Tabla& t : tables) {
    out += t.nev + "(";
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      out += (j ? "|" : "") + std::string(t.oszlopok[j].Name()) + " " +
             std::string(t.oszlopok[j].TypeWord());
    }
    out += ")";
    for (const auto& row : RowsOf(t)) {
      out += "[";
      for (size_t j = 0; j < row.size(); ++j) out += (j ? "|" : "") + row[j];
      out += "]";
    }
    out += "\n";
  }
  return out;
}

struct ReaderCase {
  const char* description;
  std::string input;
  std::string expected;  // Fingerprint of the tables, or "error LINE: message"
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.description; }

std::string Parse(const std::string& input) {
  try {
    return Fingerprint(ReadTables(input));
  } catch (const ParseError& h) {
    return "error " + std::to_string(h.line()) + ": " + h.what();
  }
}

// The input in pieces of `lines` lines each, as a large input arrives: a
// block, a header or a row may start in one piece and go on in the next.
std::vector<std::string> InPieces(const std::string& input, size_t lines) {
  std::vector<std::string> pieces(1);
  size_t in_piece = 0;
  for (char c : input) {
    pieces.back() += c;
    if (c == '\n' && ++in_piece == lines) {
      pieces.emplace_back();
      in_piece = 0;
    }
  }
  return pieces;
}

// Reads the pieces one by one; warnings, where asked for, go to `warnings`.
std::string ParsePieces(const std::vector<std::string>& pieces,
                        std::vector<ReadWarning>* warnings = nullptr) {
  TableReader reader(warnings);
  try {
    for (const std::string& piece : pieces) reader.Feed(piece);
    reader.Finish();
    return Fingerprint(reader.Tables());
  } catch (const ParseError& h) {
    return "error " + std::to_string(h.line()) + ": " + h.what();
  }
}

class Reader : public testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, Reads) { EXPECT_EQ(Parse(GetParam().input), GetParam().expected); }

TEST_P(Reader, ReadsTheSameInPieces) {
  for (size_t lines : {1, 2, 3}) {
    EXPECT_EQ(ParsePieces(InPieces(GetParam().input, lines)), GetParam().expected) << lines;
  }
}

const std::string kHeader = "Q(x)\n\n";  // a header and the line after it

INSTANTIATE_TEST_SUITE_P(
    Blocks, Reader,
    testing::Values(
        ReaderCase{
            "Example",
            "Q(item, unit)\n\nitem(id int, label varchar(20), unit int)\n1,'red pen',10\n"
            "2,'blue cup',20\n\nunit(unit int, title varchar(30))\n10,'Office'\n20,'Kitchen'\n",
            "item(id int|label varchar(20)|unit int)[1|red pen|10][2|blue cup|20]\n"
            "unit(unit int|title varchar(30))[10|Office][20|Kitchen]\n"},
        ReaderCase{"HeaderAcrossLines", "x(\n)rest\nskipped(a int)\nT(a int)\n1\n",
                   "T(a int)[1]\n"},
        ReaderCase{"ManyBlankLinesBetweenAndAfter",
                   kHeader + "\n\nA(a int)\n1\n\n\n\nB(b int)\n2\n\n\n",
                   "A(a int)[1]\nB(b int)[2]\n"},
        ReaderCase{"LastLineWithoutLineFeed", kHeader + "A(a int)\n1\n2", "A(a int)[1][2]\n"},
        ReaderCase{"DefinitionAsLastLine", kHeader + "A(a int)\n1\n\nB(b int)",
                   "A(a int)[1]\nB(b int)\n"},
        ReaderCase{"FirstLineAfterDefinitionIsARow", kHeader + "A(a text)\n\n\nB(b int)\n1\n",
                   "A(a text)[]\nB(b int)[1]\n"},
        ReaderCase{"BlockEndsOnlyAtEmptyLine", kHeader + "A(a text)\n\nB(b int)\n",
                   "A(a text)[][B(b int)]\n"},
        ReaderCase{"EmptyInputAfterHeader", kHeader, "error 0: no table block"},
        ReaderCase{"NoLineAfterHeader", "Q(x)", "error 0: no table block"},
        ReaderCase{"OnlySkippedLine", "Q(x)\nT(a int)\n", "error 0: no table block"}),
    ByDescription<ReaderCase>);

INSTANTIATE_TEST_SUITE_P(
    Definitions, Reader,
    testing::Values(
        ReaderCase{"IntThenVarchar", kHeader + "T(a int, b varchar(10))\n1,x\n",
                   "T(a int|b varchar(10))[1|x]\n"},
        ReaderCase{"VarcharThenInt", kHeader + "T(a varchar(10), b int)\n1,x\n",
                   "T(a varchar(10)|b int)[1|x]\n"},
        ReaderCase{"NoBlankAfterComma", kHeader + "T(a int,b int)\n1,2\n", "T(a int|b int)[1|2]\n"},
        ReaderCase{"TwoSpacesBeforeType", kHeader + "T(a  int)\n1\n", "T(a  int)[1]\n"},
        ReaderCase{"TypeWithSpace", kHeader + "T(a double precision, b int)\n1,2\n",
                   "T(a double precision|b int)[1|2]\n"},
        ReaderCase{"LastTypeNotEndingInT", kHeader + "T(a int, d date)\n1,2\n",
                   "T(a int|d date)[1|2]\n"},
        ReaderCase{"TextAfterEndIgnored", kHeader + "T(a int) trailing)\n1\n", "T(a int)[1]\n"},
        ReaderCase{"NameKeepsItsBlank", kHeader + "my table (a int)\n1\n", "my table (a int)[1]\n"},
        ReaderCase{"NoParenthesis", kHeader + "T a int\n1\n",
                   "error 3: definition line has no '('"},
        ReaderCase{"NoClosing", kHeader + "T(a int\n1\n",
                   "error 3: definition line has no ')' after its '('"},
        ReaderCase{"ClosingOnlyBeforeOpening", kHeader + ")T(a int\n1\n",
                   "error 3: definition line has no ')' after its '('"},
        ReaderCase{"NameWithoutBlank", kHeader + "T(a)\n1\n",
                   "error 3: column name has no blank after it"},
        ReaderCase{"EmptyColumnList", kHeader + "T()\n1\n",
                   "error 3: column name has no blank after it"},
        ReaderCase{"SameNameTwice", kHeader + "\nT(a int, a text)\n1,2\n",
                   "error 4: column 'a' is defined twice"}),
    ByDescription<ReaderCase>);

INSTANTIATE_TEST_SUITE_P(
    Rows, Reader,
    testing::Values(
        ReaderCase{"EmptyMiddleValue", kHeader + "T(a int, b int, c int)\n1,,3\n",
                   "T(a int|b int|c int)[1||3]\n"},
        ReaderCase{"TrailingCommaIsEmptyValue", kHeader + "T(a int, b int)\n1,\n",
                   "T(a int|b int)[1|]\n"},
        ReaderCase{"QuotedHoldsComma", kHeader + "T(a text, b text)\n'a,b',c\n",
                   "T(a text|b text)[a,b|c]\n"},
        ReaderCase{"QuoteInsideBareValue", kHeader + "T(a text, b int)\nx'y,2\n",
                   "T(a text|b int)[x'y|2]\n"},
        ReaderCase{"NoTrimming", kHeader + "T(a int, b int)\n1, 2\n", "T(a int|b int)[1| 2]\n"},
        ReaderCase{"EmptyQuotes", kHeader + "T(a text, b int)\n'',1\n", "T(a text|b int)[|1]\n"},
        ReaderCase{"SurplusValuesIgnored", kHeader + "T(a int)\n1,2,3\n", "T(a int)[1]\n"},
        ReaderCase{"AfterLastQuotedIgnored", kHeader + "T(a int, b text)\n1,'x'junk\n",
                   "T(a int|b text)[1|x]\n"},
        ReaderCase{"QuotingByFirstByteOnly", kHeader + "T(a int)\n'1'\n", "T(a int)[1]\n"},
        ReaderCase{"TooFewValues", kHeader + "T(a int, b int)\n1,2\n1\n",
                   "error 5: row has fewer values than its table has columns"},
        ReaderCase{"EmptyFirstRowForTwoColumns", kHeader + "T(a int, b int)\n\n",
                   "error 4: row has fewer values than its table has columns"},
        ReaderCase{"QuotedThenLineEnds", kHeader + "T(a text, b int)\n'x'\n",
                   "error 4: row has fewer values than its table has columns"},
        ReaderCase{"QuoteNotClosed", kHeader + "T(a text)\n'abc\n",
                   "error 4: quoted value is not closed"},
        ReaderCase{"QuoteAsLastByte", kHeader + "T(a text)\n'",
                   "error 4: quoted value is not closed"},
        ReaderCase{"QuoteNotFollowedByComma", kHeader + "T(a text, b int)\n'O'Brien',5\n",
                   "error 4: closing quote is not followed by ','"}),
    ByDescription<ReaderCase>);

TEST(ReaderHeader, MissingHeader) {
  for (const char* input : {"", "no parentheses\n", ")(\n", "Q(\n\nT a\n"}) {
    EXPECT_EQ(Parse(input), "error 0: no header: no '(' followed by ')'") << input;
  }
}

// Every kind of warning, each where a piece ends just before or after it,
// is found once with its line and count, as when the input is read whole.
TEST(ReaderPieces, WarningsAreTheSameInPieces) {
  const std::string input =
      "x(a int)\nnot empty\nA(a int)\n\nB(b int)\n1\n\nC(c double precision, d text)\n"
      "1,'x'y\n2, 'q'\n3,'z',4\n4, 'w'\n";
  std::vector<ReadWarning> whole;
  ReadTables(input, &whole);
  ASSERT_EQ(whole.size(), 5u);
  auto show = [](const std::vector<ReadWarning>& ws) {
    std::string out;
    for (const ReadWarning& w : ws) {
      out += std::to_string(w.line) + "+" + std::to_string(w.more) + " " + w.table + ": " +
             w.message + "\n";
    }
    return out;
  };
  for (size_t lines : {1, 2, 3, 5}) {
    std::vector<ReadWarning> pieces;
    ParsePieces(InPieces(input, lines), &pieces);
    EXPECT_EQ(show(pieces), show(whole)) << lines;
  }
}

// A block read in many pieces, on several workers, keeps its rows in order.
TEST(ReaderPieces, LongBlockAcrossPieces) {
  std::string input = "Q(x)\n\nT(a int, b text)\n", expected = "T(a int|b text)";
  for (int r = 0; r < 5000; ++r) {
    input += std::to_string(r) + ",'v" + std::to_string(r % 7) + "'\n";
    expected += "[" + std::to_string(r) + "|v" + std::to_string(r % 7) + "]";
  }
  input += "\nU(b text)\n'v1'\n";
  expected += "\nU(b text)[v1]\n";
  for (size_t lines : {1, 7, 1000}) EXPECT_EQ(ParsePieces(InPieces(input, lines)), expected);
}

// The parts of a block read on several workers may each keep a column in
// another way (short slots, long slots, the byte buffer) where its values'
// lengths change along the block; every mix reads as the values were.
TEST(ReaderPieces, ValuesWhoseLengthsChangeAlongTheBlock) {
  constexpr int kRows = 3000;
  const struct {
    const char* description;
    size_t (*length)(int row);
  } cases[] = {
      {"short", [](int) -> size_t { return 3; }},
      {"long slots", [](int) -> size_t { return 12; }},
      {"long", [](int) -> size_t { return 30; }},
      {"short, then long", [](int r) -> size_t { return r < kRows / 2 ? 3 : 30; }},
      {"long, then short", [](int r) -> size_t { return r < kRows / 2 ? 30 : 3; }},
      {"one long in the middle", [](int r) -> size_t { return r == kRows / 2 ? 30 : 5; }},
      // Rows well inside a part, past the lines a part is first sampled by.
      {"long and wider inside parts",
       [](int r) -> size_t { return r == 1530   ? 30
                                    : r == 2180 ? 12
                                                : 5; }},
      {"by turns",
       [](int r) -> size_t {
         return std::array<size_t, 3>{3, 12, 30}[r / 97 % 3];
       }},
  };
  for (const auto& c : cases) {
    std::string input = "Q(x)\n\nT(a int, b text)\n", expected = "T(a int|b text)";
    for (int r = 0; r < kRows; ++r) {
      const std::string b = (std::to_string(r) + std::string(30, 'v')).substr(0, c.length(r));
      input += std::to_string(r) + ",'" + b + "'\n";
      expected += "[" + std::to_string(r) + "|" + b + "]";
    }
    expected += "\n";
    EXPECT_EQ(Parse(input), expected) << c.description;
    EXPECT_EQ(ParsePieces(InPieces(input, 1000)), expected) << c.description;
    // Each column knows its values' bytes, however its parts were kept.
    const std::vector<Tabla> tables = ReadTables(input);
    for (const Oszlop& column : tables[0].oszlopok) {
      size_t bytes = 0;
      for (size_t r = 0; r < column.Rows(); ++r) bytes += column.Value(r).size();
      EXPECT_EQ(column.ValueBytes(), bytes) << c.description << ", " << column.Name();
    }
  }
}

// A long block is read in parts at once; where two of them hold a fault,
// the one further up is reported, as when read line by line.
TEST(ReaderPieces, TheFirstFaultOfALongBlockIsReported) {
  std::string input = "Q(x)\n\nT(a int, b text)\n";
  for (int r = 0; r < 3000; ++r) {
    input += r == 700 ? "1\n" : r == 2500 ? "1,'open\n" : std::to_string(r) + ",'v'\n";
  }
  const std::string expected = "error 704: row has fewer values than its table has columns";
  EXPECT_EQ(Parse(input), expected);
  EXPECT_EQ(ParsePieces(InPieces(input, 1000)), expected);
}

TEST(DropCarriageReturns, DropsOnlyCarriageReturnsBeforeLineFeeds) {
  std::string s = "a\r\nb\rc\r\r\n\r";
  s.resize(DropCarriageReturns(s.data(), s.size()));
  EXPECT_EQ(s, "a\nb\rc\r\n\r");
}

}  // namespace
}  // namespace tablajoin
