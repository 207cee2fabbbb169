// Hostile and large inputs, end to end: the program must finish, and carry
// every byte it was given into the result unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ProgramRun.h"

namespace {

const std::string kProgram = TABLAJOIN_BIN;

// Runs the program on `input` and returns the output file after the copy of the
// input, that is, the result block.
std::string ResultBlock(const std::string& input, int expected_status = 0) {
  ScratchDir m;
  WriteFile(m / "in.txt", input);
  RunResult f = RunProgram(kProgram, {"in.txt", "out.txt"}, m.path());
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
  std::string a = "A(", b = "B(", row_a, row_b;
  for (int j = 0; j < 10000; ++j) {
    std::string n = "c" + std::to_string(j);
    a += (j ? ", " : "") + n + " int";
    row_a += (j ? "," : "") + std::to_string(j);
    if (j % 2 == 0) {  // B shares every other column and adds one of its own
      b += (j ? ", " : "") + n + " int";
      row_b += (j ? "," : "") + std::to_string(j);
    }
  }
  std::string out =
      ResultBlock("H(a)\n\n" + a + ")\n" + row_a + "\n\n" + b + ", z text)\n" + row_b + ",'zz'\n");
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
  EXPECT_EQ(out.rfind("result(c0 int, c1 int, c10 int, ", 0), 0u);
  EXPECT_NE(out.find(", z text)\n0,1,10,"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), ','), 2 * 10000);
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

// A table as plain lists, for the reference below.
struct PlainTable {
  std::vector<std::string> names, types;
  std::vector<std::vector<std::string>> rows;
};

// The values of a row as one string; none of the values below holds '|'.
std::string Joined(const std::vector<std::string>& values) {
  std::string out;
  for (const std::string& e : values) out += e + '|';
  return out;
}

PlainTable Cleaned(PlainTable t) {
  std::unordered_set<std::string> seen;
  std::vector<std::vector<std::string>> kept;
  for (size_t r = t.rows.size(); r-- > 0;) {
    if (seen.insert(Joined(t.rows[r])).second) kept.push_back(t.rows[r]);
  }
  std::reverse(kept.begin(), kept.end());
  t.rows = std::move(kept);
  return t;
}

// The join the plain way, with a hash map over B's keys.
PlainTable PlainJoin(const PlainTable& a, const PlainTable& b) {
  std::vector<size_t> a_keys, b_keys, b_own;
  for (size_t j = 0; j < b.names.size(); ++j) {
    auto dir = std::find(a.names.begin(), a.names.end(), b.names[j]);
    if (dir == a.names.end()) {
      b_own.push_back(j);
    } else {
      a_keys.push_back(static_cast<size_t>(dir - a.names.begin()));
      b_keys.push_back(j);
    }
  }
  auto key = [](const std::vector<std::string>& row, const std::vector<size_t>& k) {
    std::string out;
    for (size_t j : k) out += row[j] + '|';
    return out;
  };
  std::unordered_map<std::string, std::vector<size_t>> b_rows;
  for (size_t r = 0; r < b.rows.size(); ++r) b_rows[key(b.rows[r], b_keys)].push_back(r);
  PlainTable out{a.names, a.types, {}};
  for (size_t j : b_own) {
    out.names.push_back(b.names[j]);
    out.types.push_back(b.types[j]);
  }
  for (const auto& row : a.rows) {
    auto found = b_rows.find(key(row, a_keys));
    if (found == b_rows.end()) continue;
    for (size_t r : found->second) {
      out.rows.push_back(row);
      for (size_t j : b_own) out.rows.back().push_back(b.rows[r][j]);
    }
  }
  return out;
}

std::string BlockOf(const PlainTable& t, const std::string& name, std::vector<size_t> order = {}) {
  if (order.empty()) {
    order.resize(t.names.size());
    std::iota(order.begin(), order.end(), size_t{0});
  }
  std::string out = name + "(";
  for (size_t j : order) out += (out.back() == '(' ? "" : ", ") + t.names[j] + " " + t.types[j];
  out += ")\n";
  for (const auto& row : t.rows) {
    for (size_t j : order) {
      const bool quoted = t.types[j] != "int";
      out += (quoted ? "'" : "") + row[j] + (quoted ? "'," : ",");
    }
    out.back() = '\n';
  }
  return out;
}

// Tables of tens of thousands of rows, with repeated rows, shared keys and
// values of every length, go the way real inputs do: blocks read in halves,
// joins on both threads, the result written in chunks. The outcome must be
// that of the plain reference: clean each table, join in input order, clean
// again, columns in name order.
TEST(Large, LargeChainMatchesAPlainReference) {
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

  PlainTable expected = Cleaned(t0);
  for (const PlainTable* t : {&t1, &t2}) expected = Cleaned(PlainJoin(Cleaned(*t), expected));
  std::vector<size_t> order(expected.names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return expected.names[x] < expected.names[y]; });
  ASSERT_GT(expected.rows.size(), 40000u);

  const std::string input =
      "H(a)\n\n" + BlockOf(t0, "T0") + "\n" + BlockOf(t1, "T1") + "\n" + BlockOf(t2, "T2");
  EXPECT_TRUE(ResultBlock(input) == BlockOf(expected, "result", order));
}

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
