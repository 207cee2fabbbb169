// The reader, as a table of inputs and the tables (or the error) they give.
#include <gtest/gtest.h>

#include "Olvaso.h"
#include "TablaSegito.h"

namespace {

// One line per table: name(column type|...) and then [value|...] per row.
std::string Lenyomat(const std::vector<Tabla>& tablak) {
  std::string ki;
  for (const Tabla& t : tablak) {
    ki += t.nev + "(";
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      ki += (j ? "|" : "") + std::string(t.oszlopok[j].Nev()) + " " +
            std::string(t.oszlopok[j].Tipus());
    }
    ki += ")";
    // A row holding one empty value prints as "[]", while a table without rows prints nothing
    // after its ")", so the cases below can tell the two apart.
    for (const auto& sor : Sorai(t)) {
      ki += "[";
      // Values are joined as they are, with no escaping, so a case whose values held '|' or
      // brackets would give an ambiguous print.
      for (size_t j = 0; j < sor.size(); ++j) ki += (j ? "|" : "") + sor[j];
      ki += "]";
    }
    ki += "\n";
  }
  return ki;
}

struct OlvasoEset {
  const char* leiras;
  std::string bemenet;
  std::string vart;  // Lenyomat of the tables, or "error LINE: message"
};

// Turns both outcomes into one string, so a single comparison covers good and bad input. Only
// OlvasasiHiba is caught here; another exception leaves the function and fails the test.
std::string Olvas(const std::string& bemenet) {
  try {
    return Lenyomat(Beolvas(bemenet));
  } catch (const OlvasasiHiba& h) {
    return "error " + std::to_string(h.sor()) + ": " + h.what();
  }
}

// An empty fixture that ties the one test body to the three lists of cases below; a new case needs
// only an entry in the list that fits.
class Olvaso : public testing::TestWithParam<OlvasoEset> {};

TEST_P(Olvaso, Reads) { EXPECT_EQ(Olvas(GetParam().bemenet), GetParam().vart); }

const std::string H = "Q(x)\n\n";  // a header and the line after it

// Where blocks begin and end. The header runs to its ')', even on a later line; the rest of that
// line and the whole next line are dropped, which is why OnlySkippedLine finds no table. The line
// right after a definition is a row even when empty: "A(a text)\n\n\n" gives one row with an empty
// value, and only the second empty line closes the block. With a single empty line there, "B(b
// int)" is read as a row of A.
INSTANTIATE_TEST_SUITE_P(
    Blokkok, Olvaso,
    testing::Values(
        OlvasoEset{
            "Example",
            "Q(item, unit)\n\nitem(id int, label varchar(20), unit int)\n1,'red pen',10\n"
            "2,'blue cup',20\n\nunit(unit int, title varchar(30))\n10,'Office'\n20,'Kitchen'\n",
            "item(id int|label varchar(20)|unit int)[1|red pen|10][2|blue cup|20]\n"
            "unit(unit int|title varchar(30))[10|Office][20|Kitchen]\n"},
        OlvasoEset{"HeaderAcrossLines", "x(\n)rest\nskipped(a int)\nT(a int)\n1\n",
                   "T(a int)[1]\n"},
        OlvasoEset{"ManyBlankLinesBetweenAndAfter", H + "\n\nA(a int)\n1\n\n\n\nB(b int)\n2\n\n\n",
                   "A(a int)[1]\nB(b int)[2]\n"},
        OlvasoEset{"LastLineWithoutLineFeed", H + "A(a int)\n1\n2", "A(a int)[1][2]\n"},
        OlvasoEset{"DefinitionAsLastLine", H + "A(a int)\n1\n\nB(b int)",
                   "A(a int)[1]\nB(b int)\n"},
        OlvasoEset{"FirstLineAfterDefinitionIsARow", H + "A(a text)\n\n\nB(b int)\n1\n",
                   "A(a text)[]\nB(b int)[1]\n"},
        OlvasoEset{"BlockEndsOnlyAtEmptyLine", H + "A(a text)\n\nB(b int)\n",
                   "A(a text)[][B(b int)]\n"},
        OlvasoEset{"EmptyInputAfterHeader", H, "error 0: no table block"},
        OlvasoEset{"NoLineAfterHeader", "Q(x)", "error 0: no table block"},
        OlvasoEset{"OnlySkippedLine", "Q(x)\nT(a int)\n", "error 0: no table block"}),
    LeirasSzerint<OlvasoEset>);

// How a definition line is split. The ')' within varchar(10) does not end the column list,
// wherever that column stands, while text after the list's own ')' is ignored, even if it holds
// another ')'. A type may contain blanks, but a column without any blank is an error.
INSTANTIATE_TEST_SUITE_P(
    Definiciok, Olvaso,
    testing::Values(
        OlvasoEset{"IntThenVarchar", H + "T(a int, b varchar(10))\n1,x\n",
                   "T(a int|b varchar(10))[1|x]\n"},
        OlvasoEset{"VarcharThenInt", H + "T(a varchar(10), b int)\n1,x\n",
                   "T(a varchar(10)|b int)[1|x]\n"},
        OlvasoEset{"NoBlankAfterComma", H + "T(a int,b int)\n1,2\n", "T(a int|b int)[1|2]\n"},
        OlvasoEset{"TwoSpacesBeforeType", H + "T(a  int)\n1\n", "T(a  int)[1]\n"},
        OlvasoEset{"TypeWithSpace", H + "T(a double precision, b int)\n1,2\n",
                   "T(a double precision|b int)[1|2]\n"},
        OlvasoEset{"LastTypeNotEndingInT", H + "T(a int, d date)\n1,2\n", "T(a int|d date)[1|2]\n"},
        OlvasoEset{"TextAfterEndIgnored", H + "T(a int) trailing)\n1\n", "T(a int)[1]\n"},
        OlvasoEset{"NameKeepsItsBlank", H + "my table (a int)\n1\n", "my table (a int)[1]\n"},
        OlvasoEset{"NoParenthesis", H + "T a int\n1\n", "error 3: definition line has no '('"},
        OlvasoEset{"NoClosing", H + "T(a int\n1\n",
                   "error 3: definition line has no ')' after its '('"},
        OlvasoEset{"ClosingOnlyBeforeOpening", H + ")T(a int\n1\n",
                   "error 3: definition line has no ')' after its '('"},
        OlvasoEset{"NameWithoutBlank", H + "T(a)\n1\n",
                   "error 3: column name has no blank after it"},
        OlvasoEset{"EmptyColumnList", H + "T()\n1\n", "error 3: column name has no blank after it"},
        OlvasoEset{"SameNameTwice", H + "\nT(a int, a text)\n1,2\n",
                   "error 4: column 'a' is defined twice"}),
    LeirasSzerint<OlvasoEset>);

// How a row is split. A quote counts only as the first byte of a value, whatever the column's
// type, so x'y stays whole and '1' in an int column loses its quotes. Once the last column has its
// value the rest of the line is ignored, as in 'x'junk; before that, a closing quote must be
// followed by a comma, so 'O'Brien' fails at the B. If the line ends there instead, the error is
// about too few values.
INSTANTIATE_TEST_SUITE_P(
    Sorok, Olvaso,
    testing::Values(
        OlvasoEset{"EmptyMiddleValue", H + "T(a int, b int, c int)\n1,,3\n",
                   "T(a int|b int|c int)[1||3]\n"},
        OlvasoEset{"TrailingCommaIsEmptyValue", H + "T(a int, b int)\n1,\n",
                   "T(a int|b int)[1|]\n"},
        OlvasoEset{"QuotedHoldsComma", H + "T(a text, b text)\n'a,b',c\n",
                   "T(a text|b text)[a,b|c]\n"},
        OlvasoEset{"QuoteInsideBareValue", H + "T(a text, b int)\nx'y,2\n",
                   "T(a text|b int)[x'y|2]\n"},
        OlvasoEset{"NoTrimming", H + "T(a int, b int)\n1, 2\n", "T(a int|b int)[1| 2]\n"},
        OlvasoEset{"EmptyQuotes", H + "T(a text, b int)\n'',1\n", "T(a text|b int)[|1]\n"},
        OlvasoEset{"SurplusValuesIgnored", H + "T(a int)\n1,2,3\n", "T(a int)[1]\n"},
        OlvasoEset{"AfterLastQuotedIgnored", H + "T(a int, b text)\n1,'x'junk\n",
                   "T(a int|b text)[1|x]\n"},
        OlvasoEset{"QuotingByFirstByteOnly", H + "T(a int)\n'1'\n", "T(a int)[1]\n"},
        OlvasoEset{"TooFewValues", H + "T(a int, b int)\n1,2\n1\n",
                   "error 5: row has fewer values than its table has columns"},
        OlvasoEset{"EmptyFirstRowForTwoColumns", H + "T(a int, b int)\n\n",
                   "error 4: row has fewer values than its table has columns"},
        OlvasoEset{"QuotedThenLineEnds", H + "T(a text, b int)\n'x'\n",
                   "error 4: row has fewer values than its table has columns"},
        OlvasoEset{"QuoteNotClosed", H + "T(a text)\n'abc\n",
                   "error 4: quoted value is not closed"},
        OlvasoEset{"QuoteAsLastByte", H + "T(a text)\n'", "error 4: quoted value is not closed"},
        OlvasoEset{"QuoteNotFollowedByComma", H + "T(a text, b int)\n'O'Brien',5\n",
                   "error 4: closing quote is not followed by ','"}),
    LeirasSzerint<OlvasoEset>);

TEST(OlvasoFejlec, MissingHeader) {
  // In turn: nothing at all, no parentheses, a ')' that comes only before the '(', and a '(' that
  // no later line closes.
  for (const char* bemenet : {"", "no parentheses\n", ")(\n", "Q(\n\nT a\n"}) {
    EXPECT_EQ(Olvas(bemenet), "error 0: no header: no '(' followed by ')'") << bemenet;
  }
}

TEST(SorvegeketIgazit, DropsOnlyCarriageReturnsBeforeLineFeeds) {
  // Of the two carriage returns before the second line feed only the nearer one goes; the one
  // between b and c and the one at the very end stay.
  std::string s = "a\r\nb\rc\r\r\n\r";
  // The text is changed in place and the new length returned, so the resize cuts off the leftover
  // tail: 10 bytes become 8.
  s.resize(SorvegeketIgazit(s.data(), s.size()));
  EXPECT_EQ(s, "a\nb\rc\r\n\r");
}

}  // namespace
