// Reading an input in pieces: every piece ends at a line feed, the pieces
// make up the file, and a piece stays whole while the next one is read;
// and reading one whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InputFile.h"
#include "ProgramRun.h"

namespace tablajoin {
namespace {

// Lines of every length from empty to a few kilobytes, the longest longer
// than the pieces in some of the cases below.
std::string Lines(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) {
    text += std::string(i * 7919 % (i % 97 == 0 ? 5000 : 60), static_cast<char>('a' + i % 26));
    text += '\n';
  }
  return text + "no line feed";
}

// The first piece is shorter on several workers: a first line longer than
// it, and one longer than the whole buffer, must come whole all the same.
TEST(InputPieces, PiecesEndAtLineFeedsAndStayWholeWhileTheNextIsRead) {
  ScratchDir m;
  const std::string long_lines =
      std::string(200000, 'x') + "\n" + Lines(100000) + "\n" + std::string(600000, 'y') + "\n";
  const struct {
    size_t piece_bytes;
    std::string text;
  } cases[] = {
      {size_t{1} << 10, Lines(300000)},
      {size_t{64} << 10, Lines(300000)},
      {size_t{256} << 10, long_lines + Lines(300000)},
      {size_t{9} << 20, Lines(20 << 20)},
  };
  for (const auto& [piece_bytes, text] : cases) {
    WriteFile(m / "in.txt", text);
    InputPieces input;
    struct stat info;
    ASSERT_TRUE(input.Open((m / "in.txt").c_str(), piece_bytes, info));
    std::string joined;
    char *piece = nullptr, *next = nullptr;
    size_t length = 0, next_length = 0;
    ASSERT_TRUE(input.Next(piece, length));
    while (length > 0) {
      const std::string before(piece, length);
      const bool last = input.Finished();
      ASSERT_TRUE(input.Next(next, next_length));
      if (!last) {
        ASSERT_EQ(std::string(piece, length), before) << "read ahead over the piece";
      }
      if (next_length > 0) {
        ASSERT_EQ(before.back(), '\n');
      }
      joined += before;
      piece = next;
      length = next_length;
    }
    EXPECT_TRUE(joined == text) << piece_bytes;
  }
}

// Read whole, a file comes in many reads, on the workers where it is large.
TEST(ReadWholeFile, GivesEveryByteOfTheFile) {
  ScratchDir m;
  for (size_t bytes : {size_t{0}, size_t{300000}, (size_t{20} << 20) + 3}) {
    const std::string text = Lines(bytes);
    WriteFile(m / "in.txt", text);
    FileContent content;
    struct stat info;
    ASSERT_TRUE(ReadWholeFile((m / "in.txt").c_str(), content, info));
    EXPECT_TRUE(content.Text() == text) << bytes;
  }
}

}  // namespace
}  // namespace tablajoin
