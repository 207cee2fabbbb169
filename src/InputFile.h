// Reading a whole input file into memory, a pipe as well as a regular file.
//
// A regular file is read into a buffer of its size, in pieces on the
// workers where it is large; a pipe into one that doubles as it fills, so
// the copying stays linear in the bytes.
#ifndef TABLAJOIN_INPUT_FILE_H_
#define TABLAJOIN_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string_view>

#include "LargeMemory.h"

namespace tablajoin {

// A file's whole content.
struct FileContent {
  LargeBuffer buffer;
  size_t length = 0;
  std::string_view Text() const { return std::string_view(buffer.get(), length); }
};

// Reads the file at `path` into `content`, and its status into `info`.
// False with errno set when it cannot be opened or read.
bool ReadWholeFile(const char* path, FileContent& content, struct stat& info);

}  // namespace tablajoin

#endif  // TABLAJOIN_INPUT_FILE_H_
