// The join chain on disk against the one in memory: the same bytes for
// random chains, at budgets small enough to take every way of spilling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ExternalChain.h"
#include "JoinChain.h"
#include "SpillFile.h"
#include "StoredTable.h"
#include "TableBuilders.h"
#include "ViewWriter.h"
#include "WrittenAt.h"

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

// The chain on disk into a sink that takes its pieces in order or, where
// `at_offsets`, as a file does: pieces at offsets of their own, from any
// worker.
std::string OnDisk(const std::vector<Tabla>& tables, const SpillBudget& budget,
                   bool at_offsets = false) {
  std::vector<StoredTable> stored;
  stored.reserve(tables.size());
  for (const Tabla& t : tables) {
    stored.push_back(StoredTable::CopyOf(t, budget.folder, budget.BufferBytes()));
  }
  std::string text;
  std::mutex mutex;
  auto write_at = [&](OutputSink::Gathered gathered, uint64_t offset) {
    const std::lock_guard<std::mutex> lock(mutex);
    PlaceAt(text, gathered, offset);
    return true;
  };
  auto append = [&](std::string_view s) {
    text.append(s);
    return true;
  };
  std::unique_ptr<OutputSink> out =
      at_offsets ? std::make_unique<OutputSink>(OutputSink::PositionalDrain(write_at), 0)
                 : std::make_unique<OutputSink>(OutputSink::Drain(append));
  WriteExternalChain(stored, budget, *out);
  out->Flush();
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

// A star: a large table of orders and small ones of customers, products
// and cities, each joined on a key of its own; and joins of one key. The small ones fit in memory
// together, so their joins take the orders in one pass; the result must
// still be ordered by city, then product, then customer, then order, with
// keys in no order, several rows to some keys and repeats in every table.
// At 64 KiB the orders are read in one stretch and the result drains in
// ranges; at 1 MiB they are read in stretches on several workers, each
// sorted on its own, so that equal keys meet from different sorts.
class StarChains : public testing::TestWithParam<size_t> {};

TEST_P(StarChains, GiveTheInMemoryBytes) {
  std::mt19937 g(7);
  SpillCounts counts;
  const SpillBudget budget{GetParam(), Folder(), &counts};
  auto dimension = [&](const std::string& key, const std::string& next, size_t keys) {
    Tabla t(key + "s");
    t.Beszur(key, "int");
    if (!next.empty()) t.Beszur(next, "int");
    t.Beszur(key + "_name", "text");
    for (size_t r = 0, rows = keys + keys / 4; r < rows; ++r) {
      t.oszlopok[0].push_back(std::to_string(g() % keys));
      if (!next.empty()) t.oszlopok[1].push_back(std::to_string(g() % 7));
      t.oszlopok.back().push_back(g() % 3 ? "n" + std::to_string(g() % 3) : "");
    }
    return t;
  };
  for (int round = 0; round < 6; ++round) {
    Tabla orders("orders");
    for (const char* name : {"c", "p", "qty"}) orders.Beszur(name, "int");
    for (size_t r = 0; r < 3000; ++r) {
      orders.oszlopok[0].push_back(std::to_string(g() % 90));
      orders.oszlopok[1].push_back(std::to_string(g() % 40));
      orders.oszlopok[2].push_back(std::to_string(g() % 5));
    }
    const std::vector<Tabla> chain{orders, dimension("c", "city", 80), dimension("p", "", 40),
                                   dimension("city", "", 7)};
    const std::string expected = InMemory(chain);
    ASSERT_EQ(OnDisk(chain, budget), expected) << "round " << round;
    ASSERT_EQ(OnDisk(chain, budget, true), expected) << "round " << round << ", at offsets";
  }
  EXPECT_EQ(counts.joined_in_one_pass, 3u);
  if (GetParam() >= (size_t{1} << 20)) {
    EXPECT_GT(counts.stretches, 1u);
  }
  // One key in every row: each row of the first table meets every row of
  // the second, and each of those every row of the third, far more than
  // such joins hold at once.
  auto one_key = [](const std::string& name, size_t rows) {
    Tabla t(name);
    t.Beszur("k", "int");
    t.Beszur(name, "int");
    for (size_t r = 0; r < rows; ++r) {
      t.oszlopok[0].push_back("1");
      t.oszlopok[1].push_back(std::to_string((r * 7) % rows));
    }
    return t;
  };
  const std::vector<Tabla> fan_out{one_key("x", 60), one_key("y", 90), one_key("z", 80)};
  EXPECT_EQ(OnDisk(fan_out, budget), InMemory(fan_out));
}

INSTANTIATE_TEST_SUITE_P(Budgets, StarChains, testing::Values(size_t{64} << 10, size_t{1} << 20));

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
