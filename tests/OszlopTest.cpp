#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Oszlop.h"

namespace {

std::vector<std::string> Bejegyzesek(const Oszlop& o) {
  return std::vector<std::string>(o.begin(), o.end());
}

TEST(Oszlop, StartsWithNameAndTypeWord) {
  Oszlop o("id", "int");
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(o.Sorok(), 0u);
  EXPECT_EQ(o.Nev(), "id");
  EXPECT_EQ(o.Tipus(), "int");
}

TEST(Oszlop, AppendsReadsAndRemovesEntries) {
  Oszlop o("a", "text");
  for (const char* v : {"x", "", "y z"}) o.push_back(v);
  EXPECT_EQ(Bejegyzesek(o), (std::vector<std::string>{"a", "text", "x", "", "y z"}));
  EXPECT_EQ(o.Ertek(2), "y z");
  o.pop_back();
  o.push_back("w");
  EXPECT_EQ(Bejegyzesek(o), (std::vector<std::string>{"a", "text", "x", "", "w"}));
}

TEST(Oszlop, KeepsEveryByte) {
  const std::string bajtok("\0\x80\xff,'\r", 6);
  Oszlop o(bajtok, "");
  o.push_back(bajtok);
  EXPECT_EQ(o.Nev(), bajtok);
  EXPECT_EQ(o.Ertek(0), bajtok);
}

TEST(Oszlop, AppendingOwnEntryWhileGrowing) {
  Oszlop o("a", "int");
  o.push_back("value");
  for (int i = 0; i < 100; ++i) o.push_back(o[2]);
  EXPECT_EQ(o.size(), 103u);
  EXPECT_EQ(o[102], "value");
}

TEST(Oszlop, CopiesAreIndependent) {
  Oszlop eredeti("a", "int");
  eredeti.push_back("1");
  Oszlop masolat = eredeti;
  masolat.push_back("2");
  eredeti.pop_back();
  EXPECT_EQ(Bejegyzesek(eredeti), (std::vector<std::string>{"a", "int"}));
  EXPECT_EQ(Bejegyzesek(masolat), (std::vector<std::string>{"a", "int", "1", "2"}));
}

// Values up to 7 bytes long, up to 15 and longer ones are kept in three
// ways; every mix of them, appended, removed, copied and joined, reads back
// as a plain list.
TEST(Oszlop, BehavesAsAListOfStrings) {
  // The first four fit in 8-byte slots.
  const std::vector<std::string> ertekek{"",
                                         "7",
                                         std::string(7, 's'),
                                         std::string("\0\xff", 2),
                                         std::string(8, 'm'),
                                         std::string(15, 'r'),
                                         std::string(16, 'h'),
                                         std::string(100, 'x')};
  std::mt19937 g(2024);
  for (int kor = 0; kor < 400; ++kor) {
    Oszlop o("name", "type");
    std::vector<std::string> vart{"name", "type"};
    for (int lepes = 0, lepesek = static_cast<int>(g() % 40); lepes < lepesek; ++lepes) {
      const auto muvelet = g() % 10;
      if (muvelet == 0 && vart.size() > 2) {
        o.pop_back();
        vart.pop_back();
      } else if (muvelet == 1) {
        Oszlop masik("other", "int");
        for (int i = 0, n = static_cast<int>(g() % 5); i < n; ++i) {
          masik.push_back(ertekek[g() % (ertekek.size() - 4 * (g() % 2))]);
          vart.push_back(std::string(masik[masik.size() - 1]));
        }
        o.Hozzafuz(masik);
      } else if (muvelet == 2) {
        o = Oszlop(o);
      } else {
        // Mostly values of up to 7 bytes, so that many columns keep to them.
        const std::string& v = ertekek[g() % (ertekek.size() - 4 * (g() % 2))];
        o.push_back(v);
        vart.push_back(v);
      }
    }
    ASSERT_EQ(Bejegyzesek(o), vart);
    size_t bajtok = 0;
    for (size_t i = 2; i < vart.size(); ++i) bajtok += vart[i].size();
    ASSERT_EQ(o.ErtekBajtok(), bajtok);
  }
}

// Novekvo proves that no two values are equal, so it must never hold where
// two are, whichever way they are stored; one order must hold all along.
TEST(Oszlop, NovekvoOnlyWhereOneOrderHoldsThroughout) {
  const std::string hosszu(20, 'z');
  const struct {
    std::vector<std::string> ertekek;
    bool novekvo;
  } esetek[] = {
      {{}, true},
      {{"7"}, true},
      {{"1", "2", "9", "10", "11"}, true},    // shorter first
      {{"10", "11", "9"}, true},              // bytes alone
      {{"apple", "banana", "cherry"}, true},  // bytes alone
      {{"1", "1"}, false},
      {{"", ""}, false},
      {{"1", "2", "3", "2"}, false},
      {{"9", "10", "9"}, false},  // each step by one order or the other
      {{"b", "ab", "b"}, false},
      {{"3", "2", "1"}, false},
      {{"a", "b", hosszu, hosszu + "z"}, true},  // in the byte buffer
      {{"a", hosszu, "b", hosszu}, false},
      {{"name1", "name10", "name12345678"}, true},  // in 16-byte slots
      {{"name12345678", "name1", "name12345678"}, false},
      {{"a", "\xff"}, true},  // bytes compare unsigned
      {{"\xff", "a"}, false},
      {{"ab", std::string("ab\0", 3)}, true},  // a prefix first, zero or not
      {{std::string("ab\0", 3), "ab"}, false},
  };
  for (const auto& e : esetek) {
    Oszlop o("c", "text");
    for (const std::string& v : e.ertekek) o.push_back(v);
    EXPECT_EQ(o.Novekvo(), e.novekvo) << testing::PrintToString(e.ertekek);
  }
}

TEST(Oszlop, RemovesTheNameAndTypeWordLast) {
  Oszlop o("a", "int");
  o.push_back("1");
  o.pop_back();
  o.pop_back();
  EXPECT_EQ(Bejegyzesek(o), (std::vector<std::string>{"a"}));
  o.push_back("a type word longer than a slot");
  o.push_back("2");
  EXPECT_EQ(Bejegyzesek(o), (std::vector<std::string>{"a", "a type word longer than a slot", "2"}));
}

}  // namespace
