// Reading an input file, a pipe as well as a regular file: in pieces that
// end at line feeds, each read once into one reused buffer, so that an input
// of any size takes a piece's memory; or whole, for a reader that needs it
// so.
//
// Read whole, a regular file goes into a buffer of its size, in pieces on
// the workers where it is large; a pipe into one that doubles as it fills,
// so the copying stays linear in the bytes.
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

// A file read in pieces that end at line feeds, each piece read once into
// one buffer, so that an input of any size takes a piece's memory.
class InputPieces {
 public:
  InputPieces() = default;
  InputPieces(const InputPieces&) = delete;
  InputPieces& operator=(const InputPieces&) = delete;
  ~InputPieces();

  // Opens `path`, reading its status into `info`; pieces are about
  // `piece_bytes`, except that a regular file of at most `whole_bytes` is
  // one piece. False with errno set.
  bool Open(const char* path, size_t piece_bytes, size_t whole_bytes, struct stat& info);
  // The next piece: whole lines of about piece_bytes (more where one line
  // is longer), or the file's last bytes, which may lack a line feed; empty
  // at the end. The piece may be changed in place, and is valid until the
  // next call. False with errno set on a failed read.
  bool Next(char*& piece, size_t& length);

 private:
  int fd_ = -1;
  LargeBuffer buffer_;
  size_t carried_begin_ = 0, carried_end_ = 0;  // bytes after the last piece's line feed
  bool at_end_ = false;
};

// Reads the file at `path` into `content`, and its status into `info`.
// False with errno set when it cannot be opened or read.
bool ReadWholeFile(const char* path, FileContent& content, struct stat& info);

}  // namespace tablajoin

#endif  // TABLAJOIN_INPUT_FILE_H_
