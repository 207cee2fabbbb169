// Join, its clean-up and the join chain, against worked cases and against the
// plain reference on many random tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <unordered_set>

#include "Hash.h"
#include "HashJoin.h"
#include "JoinChain.h"
#include "ReferenceJoin.h"
#include "RepeatedRows.h"
#include "RowView.h"
#include "Tabla.h"
#include "TableBuilders.h"
#include "Workers.h"

namespace tablajoin {
namespace {

struct JoinCase {
  const char* description;
  Tabla a, b;
  std::vector<std::string> columns;
  RowList rows;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.description; }

class JoinCases : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinCases, GivesCleanedResult) {
  const JoinCase& e = GetParam();
  Tabla a = e.a, b = e.b;
  Tabla result = a.Join(b);
  EXPECT_EQ(result.nev, "result");
  EXPECT_EQ(ColumnsOf(result), e.columns);
  EXPECT_EQ(RowsOf(result), e.rows);
  EXPECT_EQ(AsText(a), AsText(e.a)) << "table A changed";
  EXPECT_EQ(AsText(b), AsText(e.b)) << "table B changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JoinCases,
    testing::Values(
        JoinCase{
            "RepeatedValuesOnBothSides",
            MakeTable("A", {{"id", "int"}, {"color", "text"}},
                      {{"1", "red"}, {"2", "blue"}, {"1", "green"}}),
            MakeTable("B", {{"id", "int"}, {"weight", "int"}},
                      {{"1", "10"}, {"3", "30"}, {"1", "11"}}),
            {"color text", "id int", "weight int"},
            {{"red", "1", "10"}, {"red", "1", "11"}, {"green", "1", "10"}, {"green", "1", "11"}}},
        JoinCase{
            "CrossProduct",
            MakeTable("A", {{"p", "int"}}, {{"1"}, {"2"}}),
            MakeTable("B", {{"q", "text"}, {"r", "int"}}, {{"u", "7"}, {"v", "8"}, {"w", "9"}}),
            {"p int", "q text", "r int"},
            {{"1", "u", "7"},
             {"1", "v", "8"},
             {"1", "w", "9"},
             {"2", "u", "7"},
             {"2", "v", "8"},
             {"2", "w", "9"}}},
        JoinCase{"TypeWordsDiffer",
                 MakeTable("A", {{"id", "int"}}, {{"1"}, {"2"}}),
                 MakeTable("B", {{"id", "text"}, {"w", "int"}}, {{"1", "5"}, {"2", "6"}}),
                 {"id int", "w int"},
                 {{"1", "5"}, {"2", "6"}}},
        JoinCase{"EveryColumnOfBShared",
                 MakeTable("A", {{"k", "int"}, {"v", "text"}}, {{"1", "x"}, {"2", "y"}}),
                 MakeTable("B", {{"k", "text"}}, {{"1"}, {"1"}, {"2"}}),
                 {"k int", "v text"},
                 {{"1", "x"}, {"2", "y"}}},
        JoinCase{"SharedColumnNoRows",
                 MakeTable("A", {{"k", "int"}, {"a", "int"}}, {}),
                 MakeTable("B", {{"b", "int"}, {"k", "int"}}, {{"1", "2"}}),
                 {"a int", "b int", "k int"},
                 {}},
        JoinCase{"CrossProductNoRows",
                 MakeTable("A", {{"a", "int"}}, {{"1"}}),
                 MakeTable("B", {{"b", "int"}}, {}),
                 {"a int", "b int"},
                 {}},
        JoinCase{"TwoSharedColumnsMustBothMatch",
                 MakeTable("A", {{"k", "int"}, {"m", "int"}, {"a", "text"}},
                           {{"1", "1", "p"}, {"2", "2", "q"}}),
                 MakeTable("B", {{"k", "int"}, {"m", "int"}, {"b", "text"}},
                           {{"1", "2", "r"}, {"2", "2", "s"}}),
                 {"a text", "b text", "k int", "m int"},
                 {{"q", "s", "2", "2"}}},
        JoinCase{"ValueEqualToNameIsAnOrdinaryValue",
                 MakeTable("A", {{"k", "int"}}, {{"k"}, {"int"}}),
                 MakeTable("B", {{"k", "int"}, {"v", "int"}}, {{"int", "1"}}),
                 {"k int", "v int"},
                 {{"int", "1"}}},
        JoinCase{"RepeatedRowsKeepTheLastCopy",
                 MakeTable("A", {{"k", "int"}, {"v", "int"}}, {{"1", "a"}, {"1", "b"}, {"1", "a"}}),
                 MakeTable("B", {{"k", "int"}}, {{"1"}}),
                 {"k int", "v int"},
                 {{"1", "b"}, {"1", "a"}}}),
    ByDescription<JoinCase>);

Tabla OneColumnTable(const std::vector<std::string>& values) {
  RowList rows;
  for (const auto& v : values) rows.push_back({v});
  return MakeTable("t", {{"a", "text"}}, rows);
}

TEST(RemoveRepeatedRows, KeepsLastCopiesInOrder) {
  struct Case {
    std::vector<std::string> input, out;
  };
  for (const Case& e : std::vector<Case>{{{}, {}},
                                         {{"A"}, {"A"}},
                                         {{"A", "A"}, {"A"}},
                                         {{"A", "B", "A"}, {"B", "A"}},
                                         {{"A", "B", "A", "C", "B"}, {"A", "C", "B"}},
                                         {{"A", "A", "A", "A", "A"}, {"A"}},
                                         {{"a", "A", "a "}, {"a", "A", "a "}}}) {
    Tabla t = OneColumnTable(e.input);
    RemoveRepeatedRows(t);
    EXPECT_EQ(RowsOf(t), RowsOf(OneColumnTable(e.out)));
  }
}

TEST(RemoveRepeatedRows, RowsMustAgreeInEveryColumn) {
  Tabla t = MakeTable("t", {{"a", "int"}, {"b", "int"}},
                      {{"1", "x"}, {"1", "y"}, {"2", "y"}, {"1", "x"}});
  RemoveRepeatedRows(t);
  EXPECT_EQ(RowsOf(t), (RowList{{"1", "y"}, {"2", "y"}, {"1", "x"}}));
}

// Two values that differ and whose hashes agree in the bits a shared row
// set keeps and in the slot they start from: found by a search over
// "c0", "c1", .... Rows are taken for copies on their hashes first and
// compared afterwards, so the pair must not pass for copies.
TEST(RemoveRepeatedRows, RowsWhoseHashesAgreeAreStillCompared) {
  const Tabla t = OneColumnTable({"c67461", "c268923", "c67461"});
  const RowView view(t);
  const RowView::ColumnCursor cursor = view.Cursor(0);
  const uint64_t first = cursor.ValueHash(0, 0), second = cursor.ValueHash(1, 0);
  const size_t slots = SharedRowSet(t.Rows()).SlotCount();
  ASSERT_EQ(first & 0xffffffffu, second & 0xffffffffu);
  ASSERT_EQ(HomeSlotOf(first, slots), HomeSlotOf(second, slots));
  Tabla cleaned = t;
  RemoveRepeatedRows(cleaned);
  EXPECT_EQ(RowsOf(cleaned), RowsOf(OneColumnTable({"c268923", "c67461"})));
}

TEST(SortColumnsByName, SortsByUnsignedBytesAndKeepsEqualNamesInOrder) {
  Tabla t = MakeTable("t",
                      {{"b", "1"},
                       {"a", "2"},
                       {"B", "3"},
                       {"id2", "4"},
                       {"id", "5"},
                       {"\xc3\xa9", "6"},
                       {"z", "7"},
                       {"a", "8"}},
                      {{"b", "a", "B", "id2", "id", "e", "z", "a2"}});
  SortColumnsByName(t);
  EXPECT_EQ(ColumnsOf(t), (std::vector<std::string>{"B 3", "a 2", "a 8", "b 1", "id 5", "id2 4",
                                                    "z 7", "\xc3\xa9 6"}));
  EXPECT_EQ(RowsOf(t), (RowList{{"B", "a", "a2", "b", "id", "id2", "z", "e"}}));
}

// Small tables over few names and values, so that sharing, matching and
// repeated rows all happen often; names within a table are distinct. The
// last value is too long for a column's slots, so columns that hold it keep
// their values the other way, and are matched against columns that do not.
Tabla RandomTable(std::mt19937& g) {
  static const std::vector<std::string> names{"a", "b", "c", "d", "B"};
  static const std::vector<std::string> values{"",  "1",    "2",
                                               "x", "\xff", "a value too long for a slot"};
  std::vector<std::string> chosen = names;
  std::shuffle(chosen.begin(), chosen.end(), g);
  chosen.resize(1 + g() % 3);
  Tabla t("t");
  for (const auto& n : chosen) t.Beszur(n, g() % 2 ? "int" : "text");
  size_t rows = g() % 7;
  for (size_t r = 0; r < rows; ++r) {
    for (Oszlop& column : t.oszlopok) column.push_back(values[g() % (2 + g() % 5)]);
  }
  return t;
}

void ExpectSame(const Tabla& got, const PlainTable& expected) {
  PlainTable plain = ToPlain(got);
  ASSERT_EQ(plain.names, expected.names);
  ASSERT_EQ(plain.types, expected.types);
  ASSERT_EQ(plain.rows, expected.rows);
}

// In three runs of a thousand pairs, so that they share the cores.
class JoinRandom : public testing::TestWithParam<unsigned> {};

TEST_P(JoinRandom, MatchesThePlainReference) {
  std::mt19937 g(GetParam());
  for (int round = 0; round < 1000; ++round) {
    Tabla a = RandomTable(g), b = RandomTable(g);
    SCOPED_TRACE("A:\n" + AsText(a) + "B:\n" + AsText(b));
    ExpectSame(a.Join(b), PlainCleanJoin(ToPlain(a), ToPlain(b)));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, JoinRandom, testing::Values(12345u, 23456u, 34567u));

// Random chains of one to four tables, each against the plain reference.
void ExpectRandomChainsMatch(unsigned seed, int rounds) {
  std::mt19937 g(seed);
  for (int round = 0; round < rounds; ++round) {
    std::vector<Tabla> tables(1 + g() % 4, Tabla(""));
    for (Tabla& t : tables) t = RandomTable(g);
    std::vector<PlainTable> plain;
    plain.reserve(tables.size());
    for (const Tabla& t : tables) plain.push_back(ToPlain(t));
    Tabla got = Materialize(JoinChain(tables), "result");
    EXPECT_EQ(got.nev, "result");
    ExpectSame(got, PlainChain(plain));
  }
}

// The chain of `tables` against the plain reference.
void ExpectChainMatchesReference(std::vector<Tabla> tables) {
  std::vector<PlainTable> plain;
  plain.reserve(tables.size());
  for (const Tabla& table : tables) plain.push_back(ToPlain(table));
  ExpectSame(Materialize(JoinChain(tables), "result"), PlainChain(plain));
}

// The chain cleans only where it must instead of after every join; it must
// not show.
TEST(JoinChainRandom, MatchesJoinAfterJoin) { ExpectRandomChainsMatch(777, 1500); }

// The parts a pass splits into follow the worker count; the result must
// not.
TEST(JoinChainRandom, SameForEveryWorkerCount) {
  const size_t saved = WorkerCount();
  for (size_t workers : {1, 2, 3, 8}) {
    SetWorkerCount(workers);
    ExpectRandomChainsMatch(4242, 300);
  }
  SetWorkerCount(saved);
}

// A table whose widest column holds no value twice holds no repeated row,
// and the chain need not look for any; the search must not miss a value met
// again only far down, where the whole row repeats too.
TEST(JoinChain, RepeatsFarDownTheWidestColumnAreFound) {
  constexpr int kRows = 9000;
  for (const bool row_repeats : {false, true}) {
    Tabla t("t");
    t.Beszur("k", "int");
    t.Beszur("w", "text");
    for (int r = 0; r < kRows; ++r) {
      const int like = row_repeats && r == kRows - 1 ? 10 : r;
      t.oszlopok[0].push_back(std::to_string(like % 7));
      t.oszlopok[1].push_back("a value as wide as any " + std::to_string(like));
    }
    Tabla u = MakeTable("u", {{"k", "int"}}, {{"3"}, {"4"}});
    for (const std::vector<Tabla>& chain : {std::vector<Tabla>{t}, std::vector<Tabla>{t, u}}) {
      ExpectChainMatchesReference(chain);
    }
  }
}

// Repeated rows are found through a hash of each value; values that differ
// must almost never share one, in slots of either width or in the byte
// buffer, or finding them turns quadratic.
TEST(ValueHash, DistinctValuesHashApart) {
  for (const size_t length : {3, 12, 20}) {
    Tabla t("t");
    t.Beszur("v", "text");
    constexpr int kValues = 20000;
    for (int r = 0; r < kValues; ++r) {
      std::string value(length, 'x');  // r in base 32, in the first three bytes
      for (size_t i = 0; i < 3; ++i) value[i] = static_cast<char>('a' + (r >> (5 * i)) % 32);
      t.oszlopok[0].push_back(value);
    }
    const RowView v(t);
    const RowView::ColumnCursor cursor = v.Cursor(0);
    std::unordered_set<uint64_t> alone, chained;
    for (int r = 0; r < kValues; ++r) {
      alone.insert(cursor.ValueHash(r, 0));
      chained.insert(cursor.ValueHash(r, cursor.ValueHash(r, 0)));
    }
    EXPECT_GE(alone.size(), kValues - 2) << length;
    EXPECT_GE(chained.size(), kValues - 2) << length;
  }
}

// Workers insert the copies of a row in no fixed order; the set must end
// with the highest of them however they came, lowest first included.
TEST(SharedRowSet, KeepsTheHighestCopyInAnyOrder) {
  constexpr uint32_t kRows = 3000, kValues = 10;
  std::vector<uint32_t> ascending(kRows), shuffled(kRows);
  for (uint32_t r = 0; r < kRows; ++r) ascending[r] = r;
  shuffled = ascending;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(99));
  for (const std::vector<uint32_t>* order : {&ascending, &shuffled}) {
    SharedRowSet set(kRows);
    const auto value = [](uint32_t r) { return r % kValues; };
    size_t found_equal = 0;
    for (uint32_t r : *order) {
      const auto same = [&](uint32_t m) { return value(m) == value(r); };
      found_equal += set.InsertKeepingHighest(value(r) * 0x9e3779b97f4a7c15ull, r, same);
    }
    EXPECT_EQ(found_equal, kRows - kValues);
    std::vector<uint32_t> kept;
    for (size_t i = 0; i < set.SlotCount(); ++i) {
      if (set.RowAt(i) != RowSet::kNoRow) kept.push_back(set.RowAt(i));
    }
    std::sort(kept.begin(), kept.end());
    std::vector<uint32_t> highest;
    for (uint32_t r = kRows - kValues; r < kRows; ++r) highest.push_back(r);
    EXPECT_EQ(kept, highest);
  }
}

// Sets given stretches of one block, as the parts of a grouping are, start
// empty over whatever the block held, keep to their own stretch, and keep
// it when moved; full, each finds its own members alone.
TEST(RowSet, SetsInOneBlockKeepToTheirOwnSlots) {
  constexpr uint32_t kMembers = 500;
  const size_t each = RowSet::SlotsFor(kMembers);
  std::vector<RowSet::Slot> block(2 * each + 1, RowSet::Slot{7, 7});  // garbage, and a guard
  RowSet first(kMembers, block.data());
  RowSet second(0);
  second = RowSet(kMembers, block.data() + each);  // as a part's worker makes its set
  const auto hash = [](uint32_t m) { return (m % 50) * 0x9e3779b97f4a7c15ull; };
  for (uint32_t m = 0; m < kMembers; ++m) {
    // Member m of the first set stands for m, of the second for m + kMembers.
    EXPECT_EQ(first.FindOrInsert(hash(m), m, [](uint32_t) { return false; }), m);
    const uint32_t other = m + kMembers;
    EXPECT_EQ(second.FindOrInsert(hash(m), other, [](uint32_t) { return false; }), other);
  }
  EXPECT_EQ(block.back().row, 7u);
  for (size_t set = 0; set < 2; ++set) {
    size_t members = 0;
    for (size_t i = set * each; i < (set + 1) * each; ++i) {
      if (block[i].row == RowSet::kNoRow) continue;
      ++members;
      EXPECT_EQ(block[i].row / kMembers, set) << i;
    }
    EXPECT_EQ(members, kMembers) << set;
  }
  for (uint32_t m = 0; m < kMembers; m += 37) {
    EXPECT_EQ(first.Find(hash(m), [&](uint32_t r) { return r == m; }), m);
    EXPECT_EQ(second.Find(hash(m), [&](uint32_t r) { return r == m; }), RowSet::kNoRow);
    EXPECT_EQ(second.Find(hash(m), [&](uint32_t r) { return r == m + kMembers; }), m + kMembers);
  }
}

// A grouped side with more groups than stay in cache has its keys loaded
// ahead of the probe, from each group's first row; keys of two columns, one
// too long for a slot, some groups of two rows, some keys met by nothing.
// On one worker the probe is one range of 40,000 rows, hashed a batch at a
// time; on four, ranges shorter than a batch.
TEST(Join, ManyGroupsMatchTheirKeys) {
  constexpr int kIds = 40000;
  std::vector<int> a_ids(kIds);
  std::iota(a_ids.begin(), a_ids.end(), 0);
  std::vector<int> b_ids = a_ids;
  std::mt19937 g(5);
  std::shuffle(a_ids.begin(), a_ids.end(), g);
  std::shuffle(b_ids.begin(), b_ids.end(), g);
  const auto k = [](int id) { return std::to_string(id / 100); };
  const auto w = [](int id) { return "a word long enough " + std::to_string(id % 100); };
  RowList a_rows, b_rows;
  for (int r = 0; r < kIds; ++r) a_rows.push_back({k(a_ids[r]), w(a_ids[r]), std::to_string(r)});
  std::vector<std::vector<int>> b_rows_of(kIds);
  for (int id : b_ids) {
    for (int copy = 0; copy < (id % 7 == 0 ? 0 : id % 11 == 0 ? 2 : 1); ++copy) {
      b_rows_of[id].push_back(static_cast<int>(b_rows.size()));
      b_rows.push_back({k(id), w(id), std::to_string(b_rows.size())});
    }
  }
  const Tabla a = MakeTable("a", {{"k", "int"}, {"w", "text"}, {"x", "int"}}, a_rows);
  const Tabla b = MakeTable("b", {{"k", "int"}, {"w", "text"}, {"y", "int"}}, b_rows);
  RowList by_a, by_b(b_rows.size());
  for (int r = 0; r < kIds; ++r) {
    for (int y : b_rows_of[a_ids[r]]) {
      by_a.push_back({a_rows[r][0], a_rows[r][1], std::to_string(r), std::to_string(y)});
      by_b[y] = by_a.back();
    }
  }
  std::erase_if(by_b, [](const std::vector<std::string>& row) { return row.empty(); });
  const size_t saved = WorkerCount();
  for (size_t workers : {1, 4}) {
    SetWorkerCount(workers);
    EXPECT_EQ(RowsOf(a.Join(b)), by_a) << workers;
    EXPECT_EQ(RowsOf(b.Join(a)), by_b) << workers;
  }
  SetWorkerCount(saved);
}

// A smaller side keyed on what it shares, one row a key, probed by rows
// that meet a key many times, once or not at all, and some keys met by
// nothing: the pairs come in the smaller side's row order, and for each of
// its rows in the probed side's. In the chain the smaller side also holds
// copies of some rows, which go before the pairs are made.
TEST(Join, KeysOfOneRowEachPairInTheirRowOrder) {
  std::mt19937 g(11);
  RowList a_rows, b_rows;
  for (int key = 0; key < 3000; ++key) {
    a_rows.push_back({std::to_string(key), "label " + std::to_string(key % 7)});
  }
  std::shuffle(a_rows.begin(), a_rows.end(), g);
  RowList with_copies = a_rows;
  for (size_t r = 0; r < a_rows.size(); r += 5) with_copies.push_back(a_rows[r]);
  std::shuffle(with_copies.begin(), with_copies.end(), g);
  for (int r = 0; r < 20000; ++r) {
    b_rows.push_back({std::to_string(g() % 3500), std::to_string(r)});
  }
  const Header a_header{{"k", "int"}, {"label", "text"}};
  const Tabla a = MakeTable("a", a_header, a_rows);
  const Tabla a_copies = MakeTable("a", a_header, with_copies);
  const Tabla b = MakeTable("b", {{"k", "int"}, {"n", "int"}}, b_rows);
  const PlainTable expected = PlainCleanJoin(ToPlain(a), ToPlain(b));
  const size_t saved = WorkerCount();
  for (size_t workers : {1, 4}) {
    SetWorkerCount(workers);
    ExpectSame(a.Join(b), expected);
    ExpectChainMatchesReference({b, a_copies});
  }
  SetWorkerCount(saved);
}

// A larger side whose rows nearly all meet one of a few groups of the
// other: its copies must go whichever way they are sought, with some rows
// that meet no group (copies among them too) and one that meets a group
// alone, in both orders of the chain. The counts of rows that meet no
// group reach from none to far more than a few.
TEST(JoinChain, CopiesAmongRowsThatShareFewGroupsGo) {
  for (const int unmatched : {0, 6, 60}) {
    SCOPED_TRACE(unmatched);
    RowList t_rows{{"5", "alone"}};
    for (int i = 0; i < 200; ++i) {
      t_rows.push_back({std::to_string(i % 4), "v" + std::to_string(i % 24)});
    }
    for (int i = 0; i < unmatched; ++i) t_rows.push_back({"9", "u" + std::to_string(i % 3)});
    std::shuffle(t_rows.begin(), t_rows.end(), std::mt19937(unmatched));
    const Tabla t = MakeTable("t", {{"k", "int"}, {"v", "text"}}, t_rows);
    const Tabla u =
        MakeTable("u", {{"k", "int"}, {"w", "text"}},
                  {{"3", "c"}, {"0", "a"}, {"5", "e"}, {"1", "b"}, {"7", "f"}, {"2", "x"}});
    for (const std::vector<Tabla>& chain : {std::vector<Tabla>{t, u}, std::vector<Tabla>{u, t}}) {
      ExpectChainMatchesReference(chain);
    }
  }
}

// A side that is some rows of a table, not the whole table, joins through
// its own row numbers, on either side and whichever side is grouped.
TEST(JoinViews, ASideOfSomeRowsJoinsThroughItsRowNumbers) {
  const Tabla t = MakeTable("t", {{"k", "int"}, {"v", "text"}},
                            {{"1", "a"}, {"2", "b"}, {"1", "c"}, {"2", "d"}, {"3", "e"}});
  const Tabla u = MakeTable("u", {{"k", "int"}, {"w", "text"}}, {{"2", "x"}, {"1", "y"}});
  const RowView some = RowView(t).Subset(LargeVector<uint32_t>{1, 2, 4});
  EXPECT_EQ(RowsOf(Materialize(JoinViews(some, RowView(u)), "r")),
            (RowList{{"2", "b", "x"}, {"1", "c", "y"}}));
  EXPECT_EQ(RowsOf(Materialize(JoinViews(RowView(u), some), "r")),
            (RowList{{"2", "x", "b"}, {"1", "y", "c"}}));
}

TEST(JoinChain, LaterTableIsTableA) {
  Tabla t1 = MakeTable("t1", {{"k", "text"}, {"x", "int"}}, {{"1", "a"}, {"2", "b"}});
  Tabla t2 = MakeTable("t2", {{"k", "int"}}, {{"2"}, {"1"}});
  std::vector<Tabla> tables{t1, t2};
  Tabla got = Materialize(JoinChain(tables), "result");
  EXPECT_EQ(AsText(got), "result(k int, x int)\n2,b\n1,a\n");
}

TEST(JoinKeepingRepeatedRows, RefusesResultsPastTheRowLimit) {
  Tabla a("a"), b("b");
  a.Beszur("x", "int");
  b.Beszur("y", "int");
  for (int i = 0; i < 70000; ++i) {
    a.oszlopok[0].push_back("1");
    b.oszlopok[0].push_back("2");
  }
  EXPECT_THROW(JoinKeepingRepeatedRows(a, b), std::length_error);
  EXPECT_THROW(JoinViews(RowView(a), RowView(b)), std::length_error);
}

}  // namespace
}  // namespace tablajoin
