// Spill files: scratch space on disk for what does not fit the memory
// budget.
//
// A spill file has no name from the start where the file system allows
// (O_TMPFILE), else its name is removed right after it is made: either way
// the kernel frees it when the process ends, however it ends, even by
// SIGKILL, and no other process can open it. Its mode is 0600. Appends go
// through a buffer; reads are positional, so that any number of
// readers may scan parts of one file at once.
#ifndef TABLAJOIN_SPILL_FILE_H_
#define TABLAJOIN_SPILL_FILE_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "LargeMemory.h"

namespace tablajoin {

// Spill space that cannot be had: a missing folder, a full disk.
class SpillError : public std::runtime_error {
 public:
  SpillError(const std::string& folder, const std::string& reason)
      : std::runtime_error(folder + ": cannot spill there: " + reason) {}
};

class SpillFile {
 public:
  // A new empty file in `folder`, appended to through a buffer of
  // `buffer_bytes`. Throws SpillError.
  explicit SpillFile(const std::string& folder, size_t buffer_bytes = size_t{1} << 20);
  SpillFile(SpillFile&& m) noexcept;
  SpillFile& operator=(SpillFile&& m) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  // Appends `s`. Throws SpillError.
  void Append(std::string_view s);
  // Makes every byte appended so far readable. Throws SpillError.
  void Flush();
  // Flush, and lets the buffer go until the next Append.
  void FinishWriting() {
    Flush();
    buffer_ = LargeBuffer();
  }
  // The bytes appended so far.
  uint64_t Size() const { return flushed_ + buffered_; }
  // Reads up to `n` bytes at `offset` (flushed bytes only); returns how
  // many. Throws SpillError.
  size_t Read(uint64_t offset, char* into, size_t n) const;
  const std::string& Folder() const { return folder_; }

 private:
  void Fail(const char* what) const;

  std::string folder_;
  size_t buffer_bytes_;
  int fd_ = -1;
  LargeBuffer buffer_;
  size_t buffered_ = 0;
  uint64_t flushed_ = 0;
};

// Reads the bytes [begin, end) of a spill file in order, through a buffer
// of its own.
class SpillReader {
 public:
  SpillReader(const SpillFile& file, uint64_t begin, uint64_t end, size_t buffer_bytes);

  // The next `n` bytes, valid until the next call; false at the end. A
  // request past the end throws SpillError: the file was cut short.
  bool Next(size_t n, const char*& bytes);
  bool AtEnd() const { return next_ == filled_ && position_ == end_; }

 private:
  const SpillFile* file_;
  uint64_t position_, end_;
  LargeBuffer buffer_;
  size_t next_ = 0, filled_ = 0;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_SPILL_FILE_H_
