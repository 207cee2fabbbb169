// The copy of the input into a regular output file: written by pieces at
// their offsets, on the workers, and held back past the last page run's
// start until the next piece, it must still come out byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "OutputFile.h"
#include "ProgramRun.h"

namespace tablajoin {
namespace {

TEST(OutputFile, ACopyInPiecesOfAnyLengthKeepsEveryByte) {
  ScratchDir m;
  // Pieces inside one run, across one, across many and larger than the
  // share of a worker, an empty one, and the last one with nothing after it.
  const std::vector<std::vector<size_t>> cases = {
      {},
      {10},
      {10, 70000, 100, (3 << 20) + 17, 0, kPageRunBytes - 3, 5, 2 << 20},
      {kPageRunBytes, kPageRunBytes, 1},
  };
  // The copy ends with the input's closing line feed, or with nothing
  // where a read failed part way and what was read goes out as it stands.
  for (const std::vector<size_t>& lengths : cases) {
    for (const std::string last : {"\n", ""}) {
      const int fd = open((m / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      OutputFile file(fd, true);
      std::string expected;
      for (size_t p = 0; p < lengths.size(); ++p) {
        std::string piece(lengths[p], static_cast<char>('a' + p));
        for (size_t i = 0; i < piece.size(); i += 4093) piece[i] = static_cast<char>('0' + i % 10);
        ASSERT_TRUE(file.WriteCopy(piece, expected.size(), false));
        expected += piece;
        // The caller may reuse a piece's buffer once the call returns.
        piece.assign(piece.size(), '#');
      }
      ASSERT_TRUE(file.WriteCopy(last, expected.size(), true));
      expected += last;
      close(fd);
      EXPECT_TRUE(ReadFile(m / "out.txt") == expected) << lengths.size() << " pieces";
    }
  }
}

}  // namespace
}  // namespace tablajoin
