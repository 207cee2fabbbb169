/*
 * Checks a buffered output writer, here with room for 4 bytes, through the callback it drains to:
 * which pieces arrive and in what order, and what happens after the callback refuses one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kimenet.h"

namespace {

TEST(Kimenet, DrainsOnlyWhenFullOrFlushed) {
  std::vector<std::string> darabok;
  Kimenet ki(
      [&](std::string_view s) {
        darabok.emplace_back(s);
        return true;
      },
      4);
  ki.Ir("ab");
  ki.Ir('c');
  EXPECT_TRUE(darabok.empty());
  ki.Ir("de");          // does not fit: the buffered bytes go first
  ki.Ir("0123456789");  // larger than the buffer: straight through
  ki.Ir('f');
  EXPECT_TRUE(ki.Flush());
  EXPECT_EQ(darabok, (std::vector<std::string>{"abc", "de", "0123456789", "f"}));
}

TEST(Kimenet, AFailedDrainStaysFailed) {
  int hivasok = 0;
  Kimenet ki(
      [&](std::string_view) {
        ++hivasok;
        return false;
      },
      4);
  // Six bytes exceed the buffer, so the callback is reached and refuses; neither "x" nor Flush may
  // call it again.
  ki.Ir("abcdef");
  ki.Ir("x");
  EXPECT_FALSE(ki.Flush());
  EXPECT_FALSE(ki.Ok());
  EXPECT_EQ(hivasok, 1);
}

}  // namespace
