// Reading an input file, a pipe as well as a regular file: in pieces that
// end at line feeds, each read once into one of two reused buffers, so that
// an input of any size takes two pieces' memory and the next piece can be
// read while this one is worked on; or whole, for a reader that needs it
// so. A large read of a regular file goes in pieces on the workers.
//
// Read whole, a regular file goes into a buffer of its size, in pieces on
// the workers where it is large; a pipe into one that doubles as it fills,
// so the copying stays linear in the bytes.
#ifndef TABLAJOIN_INPUT_FILE_H_
#define TABLAJOIN_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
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
// one of two buffers, so that an input of any size takes two pieces' memory.
class InputPieces {
 public:
  InputPieces() = default;
  InputPieces(const InputPieces&) = delete;
  InputPieces& operator=(const InputPieces&) = delete;
  ~InputPieces();

  // Opens `path`, reading its status into `info`; pieces are about
  // `piece_bytes`, except that a regular file that fits in one is one
  // piece, in a buffer of its size, and that on several workers the first
  // piece of a larger one is about half as long. False with errno set.
  bool Open(const char* path, size_t piece_bytes, struct stat& info);
  // The next piece: whole lines of about piece_bytes (more where one line
  // is longer), or the file's last bytes, which may lack a line feed; empty
  // at the end. The piece may be changed in place. Pieces go into two
  // buffers by turns, so a piece stays valid until the call after next:
  // the next one may be read on one thread while another still works on
  // this one, as long as Finished() is false (the call that finds the end
  // lets both buffers go). False with errno set on a failed read.
  bool Next(char*& piece, size_t& length);
  // Whether the next piece is the empty one that marks the end.
  bool Finished() const { return at_end_ && carried_end_ == carried_begin_; }

 private:
  // A read that would take this much or more goes in pieces on the workers.
  static constexpr size_t kReadInPiecesBytes = size_t{8} << 20;

  // Reads into `into` from `filled` on, until `limit` bytes are there or
  // the file ends.
  bool Fill(LargeBuffer& into, size_t& filled, size_t limit);

  int fd_ = -1;
  bool regular_ = false;
  uint64_t offset_ = 0;  // of a regular file, where the next read starts
  LargeBuffer buffers_[2];
  size_t current_ = 0;                          // the buffer of the piece last handed out
  size_t carried_begin_ = 0, carried_end_ = 0;  // in it, the bytes after the piece's line feed
  size_t next_bytes_ = 0;                       // the bytes the next piece's read aims at
  bool at_end_ = false;
};

// Reads the file at `path` into `content`, and its status into `info`.
// False with errno set when it cannot be opened or read.
bool ReadWholeFile(const char* path, FileContent& content, struct stat& info);

}  // namespace tablajoin

#endif  // TABLAJOIN_INPUT_FILE_H_
