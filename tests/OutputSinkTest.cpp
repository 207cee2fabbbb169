#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OutputSink.h"

namespace tablajoin {
namespace {

TEST(OutputSink, DrainsOnlyWhenFullOrFlushed) {
  std::vector<std::string> chunks;
  OutputSink out(
      [&](std::string_view s) {
        chunks.emplace_back(s);
        return true;
      },
      4);
  out.Write("ab");
  out.Write('c');
  EXPECT_TRUE(chunks.empty());
  out.Write("de");          // does not fit: the buffered bytes go first
  out.Write("0123456789");  // larger than the buffer: straight through
  out.Write('f');
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(chunks, (std::vector<std::string>{"abc", "de", "0123456789", "f"}));
}

TEST(OutputSink, AFailedDrainStaysFailed) {
  int calls = 0;
  OutputSink out(
      [&](std::string_view) {
        ++calls;
        return false;
      },
      4);
  out.Write("abcdef");
  out.Write("x");
  EXPECT_FALSE(out.Flush());
  EXPECT_FALSE(out.Ok());
  EXPECT_EQ(calls, 1);
}

// A sink given storage of the caller's buffers in it, within its bounds,
// and leaves it once a Reserve outgrows it.
TEST(OutputSink, BuffersInGivenStorageUntilAReserveOutgrowsIt) {
  std::vector<std::string> chunks;
  std::string storage = "[....]";
  OutputSink out(
      [&](std::string_view s) {
        chunks.emplace_back(s);
        return true;
      },
      storage.data() + 1, 4);
  out.Write("abc");
  out.Write('d');
  EXPECT_EQ(storage, "[abcd]");
  EXPECT_EQ(out.Buffered().data(), storage.data() + 1);
  out.Write("ef");  // the buffered bytes go first
  EXPECT_EQ(storage, "[efcd]");
  char* room = out.Reserve(10);
  std::fill_n(room, 10, 'z');
  out.Commit(room + 10);
  EXPECT_EQ(storage, "[efcd]");  // the reserve went to a buffer of the sink's own
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(chunks, (std::vector<std::string>{"abcd", "ef", std::string(10, 'z')}));
}

}  // namespace
}  // namespace tablajoin
