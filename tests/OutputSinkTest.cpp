#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tablajoin
