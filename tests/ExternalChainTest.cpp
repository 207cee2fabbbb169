// The join chain on disk against the one in memory: the same bytes for
// random chains, at budgets small enough to take every way of spilling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ExternalChain.h"
#include "JoinChain.h"
#include "SpillFile.h"
#include "StoredTable.h"
#include "TableBuilders.h"
#include "ViewWriter.h"

namespace tablajoin {
namespace {

std::string Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string InMemory(std::vector<Tabla> tables) {
  std::string text;
  OutputSink out([&](std::string_view s) {
    text.append(s);
    return true;
  });
  WriteView(out, JoinChain(tables), "result");
  out.Flush();
  return text;
}

std::string OnDisk(const std::vector<Tabla>& tables, const SpillBudget& budget) {
  std::vector<StoredTable> stored;
  for (const Tabla& t : tables) {
    stored.push_back(StoredTable::CopyOf(t, budget.folder, budget.BufferBytes()));
  }
  std::string text;
  OutputSink out([&](std::string_view s) {
    text.append(s);
    return true;
  });
  WriteExternalChain(stored, budget, out);
  out.Flush();
  return text;
}

// Tables of up to `max_rows` rows that mostly share a key "k" of few
// values, so that joins match many rows and repeats are common; some
// lack it, for cross products. Values include the empty one, a byte above
// 127 and one too long for a column's slots.
Tabla RandomTable(std::mt19937& g, size_t max_rows) {
  static const std::vector<std::string> others{"a", "b", "c", "B"};
  static const std::vector<std::string> extra{"", "\xff", "a value too long for a slot"};
  Tabla t("t");
  std::vector<std::string> names = others;
  std::shuffle(names.begin(), names.end(), g);
  names.resize(g() % 3);
  if (g() % 4) names.insert(names.begin() + static_cast<long>(g() % (names.size() + 1)), "k");
  if (names.empty()) names.push_back("a");
  for (const std::string& name : names) t.Beszur(name, g() % 2 ? "int" : "text");
  const size_t rows = g() % (max_rows + 1), spread = 1 + g() % 40;
  for (size_t r = 0; r < rows; ++r) {
    for (Oszlop& column : t.oszlopok) {
      const size_t v = g() % (spread + 3);
      column.push_back(v < spread ? std::to_string(v) : extra[v - spread]);
    }
  }
  return t;
}

struct BudgetCase {
  const char* description;
  size_t memory;
  size_t max_rows;
  int rounds;
  bool slices_and_merges;  // whether parts too large and runs too many are sure to come
};
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.description; }

class ExternalChain : public testing::TestWithParam<BudgetCase> {};

TEST_P(ExternalChain, GivesTheInMemoryBytes) {
  std::mt19937 g(2024);
  SpillCounts counts;
  const SpillBudget budget{GetParam().memory, Folder(), &counts};
  for (int round = 0; round < GetParam().rounds; ++round) {
    std::vector<Tabla> tables(1 + g() % 4, Tabla(""));
    for (Tabla& t : tables) t = RandomTable(g, GetParam().max_rows);
    const std::string expected = InMemory(tables);
    if (expected.size() > (size_t{4} << 20)) continue;  // a cross product too large to be quick
    ASSERT_EQ(OnDisk(tables, budget), expected) << "round " << round;
  }
  // The ways of spilling were taken.
  EXPECT_GT(counts.partitioned, 0u);
  EXPECT_GT(counts.runs, 0u);
  if (GetParam().slices_and_merges) {
    EXPECT_GT(counts.extra_slices, 0u);
    EXPECT_GT(counts.merge_passes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, ExternalChain,
                         testing::Values(BudgetCase{"FourKiB", size_t{4} << 10, 300, 120, true},
                                         BudgetCase{"SixtyFourKiB", size_t{64} << 10, 3000, 60,
                                                    true},
                                         BudgetCase{"OneMiB", size_t{1} << 20, 20000, 20, false}),
                         ByDescription<BudgetCase>);

// The small cases the in-memory chain treats apart: one table, tables
// without rows, repeated rows in the first table and in a later one, a key
// with the same value in every row; and rows longer than a spill file's
// read buffer.
TEST(ExternalChainCases, EdgesGiveTheInMemoryBytes) {
  const SpillBudget budget{size_t{4} << 10, Folder()};
  const Tabla repeats = MakeTable("r", {{"k", "int"}, {"v", "text"}},
                                  {{"1", "x"}, {"2", "y"}, {"1", "x"}, {"1", "x"}, {"2", "z"}});
  const Tabla empty = MakeTable("e", {{"k", "int"}, {"w", "text"}}, {});
  Tabla same_key("s");
  same_key.Beszur("k", "int");
  same_key.Beszur("n", "int");
  for (int r = 0; r < 2000; ++r) {
    same_key.oszlopok[0].push_back("1");
    same_key.oszlopok[1].push_back(std::to_string(r));
  }
  const std::string long_value(10000, 'L');
  const Tabla long_rows = MakeTable("l", {{"k", "int"}, {"t", "text"}},
                                    {{"1", long_value}, {"2", "short"}, {"1", long_value + "2"}});
  const std::vector<std::vector<Tabla>> chains{{repeats},
                                               {empty},
                                               {repeats, empty},
                                               {empty, repeats},
                                               {repeats, repeats},
                                               {same_key, repeats},
                                               {repeats, same_key},
                                               {same_key, same_key},
                                               {long_rows, repeats},
                                               {repeats, long_rows, same_key}};
  for (const auto& chain : chains) {
    EXPECT_EQ(OnDisk(chain, budget), InMemory(chain)) << InMemory(chain).substr(0, 200);
  }
}

// A folder that cannot be had is an error that names it.
TEST(SpillFileErrors, MissingFolderIsNamed) {
  try {
    SpillFile file("/nonexistent-spill-folder");
    FAIL() << "no error";
  } catch (const SpillError& e) {
    EXPECT_NE(std::string(e.what()).find("/nonexistent-spill-folder: cannot spill there: "),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace tablajoin
