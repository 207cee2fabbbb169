// Hostile and large inputs, end to end: the program must finish, and carry
// every byte it was given into the result unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ReferenceJoin.h"

namespace tablajoin {
namespace {

const std::string kProgram = TABLAJOIN_BIN;

// Runs the program on `input` and returns the output file after the copy of the
// input, that is, the result block.
std::string ResultBlock(const std::string& input, int expected_status = 0,
                        const std::vector<std::string>& env = {}) {
  ScratchDir m;
  WriteFile(m / "in.txt", input);
  RunResult f = RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(), env);
  EXPECT_EQ(f.status, expected_status) << f.err;
  std::string out = ReadFile(m / "out.txt");
  EXPECT_TRUE(out.compare(0, input.size(), input) == 0) << "the copy of the input is not intact";
  return out.size() > input.size() + 1 ? out.substr(input.size() + 1) : "";
}

TEST(Large, OneLineOfFiftyMegabytes) {
  std::string value(50 << 20, 'v');
  EXPECT_TRUE(ResultBlock("H(a)\n\nT(a text)\n'" + value + "'\n") ==
              "result(a text)\n'" + value + "'\n");
}

TEST(Large, TenThousandColumns) {
  PlainTable a{{}, {}, {{}}}, b{{}, {}, {{}}};
  for (int j = 0; j < 10000; ++j) {
    for (PlainTable* t : {&a, &b}) {
      if (t == &b && j % 2) continue;  // B shares every other column
      t->names.push_back("c" + std::to_string(j));
      t->types.push_back("int");
      t->rows[0].push_back(std::to_string(j));
    }
  }
  b.names.push_back("z");  // and adds one of its own
  b.types.push_back("text");
  b.rows[0].push_back("zz");
  const std::string out = ResultBlock("H(a)\n\n" + PlainBlock(a, "A") + "\n" + PlainBlock(b, "B"));
  EXPECT_EQ(out.rfind("result(c0 int, c1 int, c10 int, ", 0), 0u);
  EXPECT_TRUE(out == PlainBlock(PlainChain({a, b}), "result"));
}

TEST(Large, ChainOfAThousandTables) {
  std::string input = "H(a)\n\n";
  for (int i = 0; i < 1000; ++i) {
    // Each table shares k with the rest and adds a column of its own.
    input += "T" + std::to_string(i) + "(k int, v" + std::to_string(1000 + i) + " int)\n";
    input += "1," + std::to_string(i) + "\n2," + std::to_string(i) + "\n\n";
  }
  std::string out = ResultBlock(input);
  std::string head = "result(k int", row1 = "1", row2 = "2";
  for (int i = 0; i < 1000; ++i) {
    head += ", v" + std::to_string(1000 + i) + " int";
    row1 += "," + std::to_string(i);
    row2 += "," + std::to_string(i);
  }
  EXPECT_TRUE(out == head + ")\n" + row1 + "\n" + row2 + "\n");
}

// Tables of tens of thousands of rows, with repeated rows, shared keys and
// values of every length, go the way real inputs do: blocks read in parts,
// joins on every worker, the result written in chunks. The outcome must be
// the plain reference's, on one worker, on as many as the machine has, and
// on more than it has.
class LargeChain : public testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    std::mt19937 g(99);
    auto number = [&](unsigned n) { return std::to_string(g() % n); };
    PlainTable t0{{"k", "a"}, {"int", "text"}, {}}, t1{{"k", "j", "b"}, {"int", "int", "text"}, {}},
        t2{{"j", "c"}, {"int", "varchar(9)"}, {}};
    const std::string long_value(40, 'L');
    for (int r = 0; r < 40000; ++r) t0.rows.push_back({number(12000), number(3)});
    for (int r = 0; r < 50000; ++r) {
      t1.rows.push_back(
          {number(12000), number(20000), g() % 50 ? "b-value-" + number(2) : long_value});
    }
    for (int r = 0; r < 40000; ++r) t2.rows.push_back({number(20000), "val" + number(100000000)});
    const PlainTable expected = PlainChain({t0, t1, t2});
    ASSERT_GT(expected.rows.size(), 40000u);
    input_ = "H(a)\n\n" + PlainBlock(t0, "T0") + "\n" + PlainBlock(t1, "T1") + "\n" +
             PlainBlock(t2, "T2");
    result_ = PlainBlock(expected, "result");
  }
  static std::string input_, result_;
};
std::string LargeChain::input_, LargeChain::result_;

TEST_P(LargeChain, MatchesThePlainReference) {
  EXPECT_TRUE(ResultBlock(input_, 0, {std::string("TABLAJOIN_THREADS=") + GetParam()}) == result_);
}

// Lines that end in CRLF read as those that end in LF, and are copied
// without their carriage returns, in every piece of an input read in
// several (a piece is at most a 32nd of the budget).
TEST_P(LargeChain, CarriageReturnsGoInEveryPiece) {
  std::string crlf;
  for (char c : input_) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  ScratchDir m;
  WriteFile(m / "in.txt", crlf);
  RunResult f =
      RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(),
                 {"TABLAJOIN_MEMORY=32M", std::string("TABLAJOIN_THREADS=") + GetParam()});
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_GT(crlf.size(), size_t{2} << 20) << "the input should take more than one piece";
  EXPECT_TRUE(ReadFile(m / "out.txt") == input_ + "\n" + result_);
}

INSTANTIATE_TEST_SUITE_P(Workers, LargeChain, testing::Values("", "1", "5"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return *i.param ? std::string("Threads") + i.param : "Default";
                         });

TEST(Large, EveryByteButLineFeedIsCarried) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) {
    if (c != '\n' && c != '\'') bytes += static_cast<char>(c);
  }
  // Quoted, the value may hold commas; bare, a quote after its first byte.
  std::string bare = "x" + bytes;
  bare.erase(std::remove(bare.begin(), bare.end(), ','), bare.end());
  std::string input =
      "H(a)\n\nT(k int, q text, b int)\n1,'" + bytes + "'," + bare + "'\n\n" + "U(k int)\n1\n";
  EXPECT_TRUE(ResultBlock(input) ==
              "result(b int, k int, q text)\n" + bare + "',1,'" + bytes + "'\n");
}

}  // namespace
}  // namespace tablajoin
