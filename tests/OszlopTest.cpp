#include <gtest/gtest.h>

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

}  // namespace
