// Hostile and large inputs, end to end: the program must finish, and carry
// every byte it was given into the result unchanged.
#include <gtest/gtest.h>

#include <filesystem>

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
