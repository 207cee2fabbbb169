#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Oszlop.h"

namespace tablajoin {
namespace {

std::vector<std::string> Entries(const Oszlop& column) {
  return std::vector<std::string>(column.begin(), column.end());
}

TEST(Oszlop, StartsWithNameAndTypeWord) {
  Oszlop column("id", "int");
  EXPECT_EQ(column.size(), 2u);
  EXPECT_EQ(column.Rows(), 0u);
  EXPECT_EQ(column.Name(), "id");
  EXPECT_EQ(column.TypeWord(), "int");
}

TEST(Oszlop, AppendsReadsAndRemovesEntries) {
  Oszlop column("a", "text");
  for (const char* v : {"x", "", "y z"}) column.push_back(v);
  EXPECT_EQ(Entries(column), (std::vector<std::string>{"a", "text", "x", "", "y z"}));
  EXPECT_EQ(column.Value(2), "y z");
  column.pop_back();
  column.push_back("w");
  EXPECT_EQ(Entries(column), (std::vector<std::string>{"a", "text", "x", "", "w"}));
}

TEST(Oszlop, KeepsEveryByte) {
  const std::string bytes("\0\x80\xff,'\r", 6);
  Oszlop column(bytes, "");
  column.push_back(bytes);
  EXPECT_EQ(column.Name(), bytes);
  EXPECT_EQ(column.Value(0), bytes);
}

TEST(Oszlop, AppendingOwnEntryWhileGrowing) {
  Oszlop column("a", "int");
  column.push_back("value");
  for (int i = 0; i < 100; ++i) column.push_back(column[2]);
  EXPECT_EQ(column.size(), 103u);
  EXPECT_EQ(column[102], "value");
}

TEST(Oszlop, CopiesAreIndependent) {
  Oszlop original("a", "int");
  original.push_back("1");
  Oszlop copy = original;
  copy.push_back("2");
  original.pop_back();
  EXPECT_EQ(Entries(original), (std::vector<std::string>{"a", "int"}));
  EXPECT_EQ(Entries(copy), (std::vector<std::string>{"a", "int", "1", "2"}));
}

// Values up to 7 bytes long, up to 15 and longer ones are kept in three
// ways; every mix of them, appended, removed, copied and joined, reads back
// as a plain list.
TEST(Oszlop, BehavesAsAListOfStrings) {
  // The first four fit in 8-byte slots.
  const std::vector<std::string> values{"",
                                        "7",
                                        std::string(7, 's'),
                                        std::string("\0\xff", 2),
                                        std::string(8, 'm'),
                                        std::string(15, 'r'),
                                        std::string(16, 'h'),
                                        std::string(100, 'x')};
  std::mt19937 g(2024);
  for (int round = 0; round < 400; ++round) {
    Oszlop column("name", "type");
    std::vector<std::string> expected{"name", "type"};
    for (int step = 0, steps = static_cast<int>(g() % 40); step < steps; ++step) {
      const auto operation = g() % 10;
      if (operation == 0 && expected.size() > 2) {
        column.pop_back();
        expected.pop_back();
      } else if (operation == 1) {
        Oszlop other("other", "int");
        for (int i = 0, n = static_cast<int>(g() % 5); i < n; ++i) {
          other.push_back(values[g() % (values.size() - 4 * (g() % 2))]);
          expected.push_back(std::string(other[other.size() - 1]));
        }
        column.Append(other);
      } else if (operation == 2) {
        column = Oszlop(column);
      } else {
        // Mostly values of up to 7 bytes, so that many columns keep to them.
        const std::string& v = values[g() % (values.size() - 4 * (g() % 2))];
        column.push_back(v);
        expected.push_back(v);
      }
    }
    ASSERT_EQ(Entries(column), expected);
    size_t bytes = 0;
    for (size_t i = 2; i < expected.size(); ++i) bytes += expected[i].size();
    ASSERT_EQ(column.ValueBytes(), bytes);
  }
}

// Past a few megabytes a column's arrays grow where their pages are, not by
// a copy; the values must survive that through widening and the move to the
// byte buffer, and every byte taken must be given back.
TEST(Oszlop, GrowsPastMappedBlocksKeepingEveryValue) {
  const size_t in_use = LargeBytesInUse();
  {
    constexpr size_t kRows = 1500000;  // 12 MB of 8-byte slots, 24 MB of 16
    auto value = [](size_t r) { return std::to_string(r % 9999991); };
    Oszlop column("a", "text");
    for (size_t r = 0; r < kRows; ++r) column.push_back(value(r));
    column.push_back("twelve bytes");  // widens every slot
    column.reserve(kRows, 20 * kRows);
    column.push_back(std::string(20, 'l'));  // moves every value to the buffer
    for (size_t r = 0; r < kRows; r += 99991) ASSERT_EQ(column.Value(r), value(r)) << r;
    EXPECT_EQ(column.Value(kRows), "twelve bytes");
    EXPECT_EQ(column.Value(kRows + 1), std::string(20, 'l'));
    EXPECT_EQ(column.Rows(), kRows + 2);
  }
  EXPECT_EQ(LargeBytesInUse(), in_use);
}

TEST(LargeBuffer, ResizesKeepingItsStartAndItsAccount) {
  const size_t in_use = LargeBytesInUse();
  {
    LargeBuffer buffer(kMappedBytes / 2);  // from the heap
    for (size_t size : {size_t{6} << 20, size_t{20} << 20, size_t{5} << 20, size_t{1} << 10}) {
      std::memset(buffer.get(), 'x', 1 << 10);
      buffer.Resize(size, 1 << 10);
      ASSERT_EQ(std::string(buffer.get(), 1 << 10), std::string(1 << 10, 'x')) << size;
      buffer.get()[size - 1] = 'e';  // the whole of it is there
    }
  }
  EXPECT_EQ(LargeBytesInUse(), in_use);
}

// A mapped block grown in place spans several mappings (its old pages,
// moved, beside fresh ones); it must grow again, and shrink, keeping its
// bytes.
TEST(LargeBuffer, GrowsAgainAndAgainKeepingItsBytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t in_use = LargeBytesInUse();
  {
    LargeBuffer buffer(8 * kMiB);
    for (size_t i = 0; i < 8; ++i) {
      std::memset(buffer.get() + i * kMiB, static_cast<int>('a' + i), kMiB);
    }
    for (size_t size : {20 * kMiB, 64 * kMiB, 30 * kMiB, 100 * kMiB}) {
      buffer.Resize(size, 8 * kMiB);
      for (size_t i = 0; i < 8; ++i) {
        ASSERT_EQ(buffer.get()[i * kMiB], 'a' + i) << size;
        ASSERT_EQ(buffer.get()[(i + 1) * kMiB - 1], 'a' + i) << size;
      }
      std::memset(buffer.get() + 8 * kMiB, 'e', size - 8 * kMiB);  // the whole of it is there
    }
  }
  EXPECT_EQ(LargeBytesInUse(), in_use);
}

// A freed block serves the next ones asked for, cut from its front, and
// stays only until a block needs fresh pages.
TEST(LargeMemory, FreedBlocksServeTheNextUntilFreshPagesAreMapped) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Which block serves which depends on the blocks this process freed
  // before: ctest runs each test on its own.
  if (LargeBytesKept() != 0) GTEST_SKIP() << "blocks of earlier tests are kept";
  char* freed = static_cast<char*>(AllocateLarge(8 * kMiB));
  std::memset(freed, 'f', 8 * kMiB);
  FreeLarge(freed, 8 * kMiB);
  ASSERT_EQ(LargeBytesKept(), 8 * kMiB);
  void* front = AllocateLarge(3 * kMiB);  // takes 4 MiB
  EXPECT_EQ(front, freed);
  EXPECT_EQ(LargeBytesKept(), 4 * kMiB);
  void* fresh = AllocateLarge(6 * kMiB);
  EXPECT_EQ(LargeBytesKept(), 0u);
  FreeLarge(front, 3 * kMiB);
  FreeLarge(fresh, 6 * kMiB);
  EXPECT_EQ(LargeBytesKept(), 10 * kMiB);
  ReleaseKeptBlocks();
  EXPECT_EQ(LargeBytesKept(), 0u);
}

// Increasing proves that no two values are equal, so it must never hold where
// two are, whichever way they are stored; one order must hold all along.
TEST(Oszlop, IncreasingOnlyWhereOneOrderHoldsThroughout) {
  const std::string long_value(20, 'z');
  const struct {
    std::vector<std::string> values;
    bool increasing;
  } cases[] = {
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
      {{"a", "b", long_value, long_value + "z"}, true},  // in the byte buffer
      {{"a", long_value, "b", long_value}, false},
      {{"name1", "name10", "name12345678"}, true},  // in 16-byte slots
      {{"name12345678", "name1", "name12345678"}, false},
      {{"a", "\xff"}, true},  // bytes compare unsigned
      {{"\xff", "a"}, false},
      {{"ab", std::string("ab\0", 3)}, true},  // a prefix first, zero or not
      {{std::string("ab\0", 3), "ab"}, false},
  };
  for (const auto& e : cases) {
    Oszlop column("c", "text");
    for (const std::string& v : e.values) column.push_back(v);
    EXPECT_EQ(column.Increasing(), e.increasing) << testing::PrintToString(e.values);
  }
}

TEST(Oszlop, RemovesTheNameAndTypeWordLast) {
  Oszlop column("a", "int");
  column.push_back("1");
  column.pop_back();
  column.pop_back();
  EXPECT_EQ(Entries(column), (std::vector<std::string>{"a"}));
  column.push_back("a type word longer than a slot");
  column.push_back("2");
  EXPECT_EQ(Entries(column),
            (std::vector<std::string>{"a", "a type word longer than a slot", "2"}));
}

}  // namespace
}  // namespace tablajoin
