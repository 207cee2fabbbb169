// Tables on disk: rows appended in pieces, encoded on several workers a
// window at a time, come back whole and in order from every stretch, and
// what they say of their columns' growth is what a plain pass over the rows
// says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "StoredTable.h"
#include "TableBuilders.h"

namespace tablajoin {
namespace {

std::string Folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// The buffer of the smallest budget: windows of a few dozen rows, so that
// even small tables go in many windows, each in parts on the workers.
constexpr size_t kBufferBytes = 4 << 10;

// `rows` appended as pieces of the sizes in `pieces` (the rest in one more),
// as the reader hands them over.
StoredTable Store(const Header& header, const RowList& rows, const std::vector<size_t>& pieces) {
  StoredTable stored = StoredTable::Like(MakeTable("t", header, {}), Folder(), kBufferBytes);
  size_t at = 0;
  auto append = [&](size_t count) {
    const RowList piece(rows.begin() + static_cast<long>(at),
                        rows.begin() + static_cast<long>(at + count));
    stored.AppendRows(MakeTable("t", header, piece));
    at += count;
  };
  for (size_t count : pieces) append(std::min(count, rows.size() - at));
  append(rows.size() - at);
  stored.Finish();
  return stored;
}

// Whether no column only grows, by bytes or by length and then bytes,
// from each row to the next: row by row.
bool PlainMayRepeat(const RowList& rows, size_t columns) {
  if (rows.size() < 2) return false;
  for (size_t j = 0; j < columns; ++j) {
    bool by_bytes = true, by_length = true;
    for (size_t r = 1; r < rows.size(); ++r) {
      const std::string &last = rows[r - 1][j], &value = rows[r][j];
      by_bytes = by_bytes && last < value;
      by_length = by_length &&
                  (last.size() < value.size() || (last.size() == value.size() && last < value));
    }
    if (by_bytes || by_length) return false;
  }
  return true;
}

TEST(StoredTable, RowsComeBackInOrderFromEveryStretch) {
  // Past a few marks (every 1,024th row), with a column shorter than the
  // table, whose missing values are empty.
  const size_t n = 5000;
  Tabla t("t");
  t.Beszur("id", "int");
  t.Beszur("note", "text");
  RowList expected;
  for (size_t r = 0; r < n; ++r) {
    expected.push_back({std::to_string(r), r < n - 10 ? std::string(r % 50, 'x') : ""});
    t.oszlopok[0].push_back(expected.back()[0]);
    if (r < n - 10) t.oszlopok[1].push_back(expected.back()[1]);
  }
  StoredTable stored = StoredTable::Like(t, Folder(), kBufferBytes);
  stored.AppendRows(t);
  stored.Finish();
  ASSERT_EQ(stored.Rows(), n);
  for (size_t parts : {1, 3, 5}) {
    RowList rows;
    std::vector<uint64_t> keys;
    std::vector<std::string_view> values;
    for (const auto& [begin, end] : stored.Stretches(parts)) {
      RecordReader reader(stored.File(), begin, end, kBufferBytes);
      Record record;
      while (reader.Next(record)) {
        keys.push_back(record.key);
        DecodeValues(record.payload, values);
        rows.emplace_back(values.begin(), values.end());
      }
    }
    ASSERT_EQ(rows, expected) << parts << " stretches";
    for (size_t r = 0; r < n; ++r) ASSERT_EQ(keys[r], r) << parts << " stretches";
  }
}

// Tables whose first column grows, broken or not at one row, appended in
// pieces: the break at the first pair, inside a piece, at a piece's first
// row, at its last, and a value repeated.
struct GrowthCase {
  const char* description;
  std::vector<std::string> column;
  std::vector<size_t> pieces;
  bool may_repeat;
};
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.description; }

std::vector<std::string> Counting(size_t n, size_t drop_at = SIZE_MAX) {
  std::vector<std::string> values;
  for (size_t r = 0; r < n; ++r) values.push_back(std::to_string(r == drop_at ? 0 : r + 1));
  return values;
}

class Growth : public testing::TestWithParam<GrowthCase> {};

TEST_P(Growth, DecidesWhetherRowsMayRepeat) {
  const GrowthCase& c = GetParam();
  RowList rows;
  for (size_t r = 0; r < c.column.size(); ++r) rows.push_back({c.column[r], r % 2 ? "a" : "b"});
  const StoredTable stored = Store({{"id", "int"}, {"tag", "text"}}, rows, c.pieces);
  EXPECT_EQ(stored.MayRepeat(), c.may_repeat);
  EXPECT_EQ(PlainMayRepeat(rows, 2), c.may_repeat);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Growth,
    testing::Values(GrowthCase{"Grows", Counting(300), {100, 1, 57}, false},
                    GrowthCase{"BytesOnlyGrow", {"a", "ab", "b", "c", "ca", "d"}, {2}, false},
                    GrowthCase{"DropAtTheSecondRow", Counting(300, 1), {100}, true},
                    GrowthCase{"DropInsideAPiece", Counting(300, 170), {100, 150}, true},
                    GrowthCase{"DropAtAPiecesFirstRow", Counting(300, 100), {100}, true},
                    GrowthCase{"DropAtAPiecesLastRow", Counting(300, 99), {100}, true},
                    GrowthCase{"ValueRepeated", {"1", "2", "2", "3"}, {2}, true},
                    GrowthCase{"OneRow", {"5"}, {}, false}),
    ByDescription<GrowthCase>);

// Past its end a column's values are empty, and an empty value follows
// nothing: a column that grows but is shorter than its table does not.
TEST(StoredTable, AColumnShorterThanItsTableDoesNotGrow) {
  Tabla t("t");
  t.Beszur("tag", "text");
  t.Beszur("id", "int");
  for (const char* tag : {"x", "x", "x", "x", "x"}) t.oszlopok[0].push_back(tag);
  for (const char* id : {"1", "2", "3"}) t.oszlopok[1].push_back(id);
  StoredTable stored = StoredTable::Like(t, Folder(), kBufferBytes);
  stored.AppendRows(t);
  stored.Finish();
  EXPECT_TRUE(stored.MayRepeat());
}

TEST(StoredTable, GrowthOfRandomTablesIsThePlainOne) {
  std::mt19937 g(7);
  for (int round = 0; round < 200; ++round) {
    // Columns that mostly grow, some broken once or a few times.
    const size_t n = g() % 400, columns = 1 + g() % 3;
    RowList rows(n, std::vector<std::string>(columns));
    for (size_t j = 0; j < columns; ++j) {
      const size_t breaks = g() % 3;
      std::vector<size_t> drops;
      for (size_t k = 0; k < breaks && n > 0; ++k) drops.push_back(g() % n);
      for (size_t r = 0; r < n; ++r) {
        const bool drop = std::find(drops.begin(), drops.end(), r) != drops.end();
        rows[r][j] =
            std::string(1, static_cast<char>('a' + g() % 3)) + std::to_string(drop ? 0 : r);
        if (j == 0) rows[r][j] = std::to_string(drop ? 0 : r);
      }
    }
    std::vector<size_t> pieces;
    for (size_t left = n; left > 0;) {
      pieces.push_back(1 + g() % std::min<size_t>(left, 150));
      left -= pieces.back();
    }
    Header header;
    for (size_t j = 0; j < columns; ++j) header.push_back({"c" + std::to_string(j), "text"});
    ASSERT_EQ(Store(header, rows, pieces).MayRepeat(), PlainMayRepeat(rows, columns))
        << "round " << round;
  }
}

}  // namespace
}  // namespace tablajoin
