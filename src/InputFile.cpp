#include "InputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Workers.h"

namespace tablajoin {

namespace {

// The most one read of a regular file asks for. A read of a range not in
// the page cache waits for all of it to come from the disk before it copies
// a byte, and starts nothing beyond it; reads of a few hundred kilobytes
// let the kernel's read-ahead fetch the next ones while this one is copied.
// A cold 24 MB input came in 10-15 ms so, against 22-29 ms in 4 MiB reads
// (by one thread or several; from the cache, the same either way), and
// lookup's reading stage, from a cold input, took 66 ms on two cores
// instead of 83.
constexpr size_t kReadChunkBytes = size_t{256} << 10;

// On several workers, the first piece of an input larger than one is half
// a piece (but no less than this). It is read with nothing beside it, and
// each later piece while the one before is worked on, which takes about
// three times as long as its read: so the work starts sooner, and the next
// read, of a whole piece, is still done before the work on the first.
// Lookup's 24 MB on two cores: the first read 0.24 ms instead of 0.45-0.5.
// A first piece of a quarter was below the size that is parsed in parts,
// and one worker parsed it alone.
constexpr size_t kSmallestFirstPiece = size_t{64} << 10;

// Reads `size` bytes of a regular file from `offset` on, in pieces on the
// workers: the kernel's copy out of the page cache is most of a read.
// Returns how many bytes came, up to the first piece that fell short (the
// file ended or shrank meanwhile), or SIZE_MAX with errno set on a failure.
size_t ReadInPieces(int fd, char* into, size_t size, uint64_t offset = 0) {
  const size_t pieces = std::min(4 * WorkerCount(), size >> 22);  // 4 MiB or more each
  std::vector<size_t> got(pieces, 0);
  std::atomic<int> error{0};
  RunTasks(pieces, [&](size_t p) {
    const size_t begin = size * p / pieces, end = size * (p + 1) / pieces;
    while (begin + got[p] < end) {
      const ssize_t n =
          pread(fd, into + begin + got[p], std::min(kReadChunkBytes, end - begin - got[p]),
                static_cast<off_t>(offset + begin + got[p]));
      if (n == 0) break;
      if (n < 0 && errno != EINTR) {
        error = errno;
        break;
      }
      if (n > 0) got[p] += static_cast<size_t>(n);
    }
  });
  if (error) {
    errno = error;
    return SIZE_MAX;
  }
  size_t length = 0;
  for (size_t p = 0; p < pieces; ++p) {
    length += got[p];
    if (got[p] < size * (p + 1) / pieces - size * p / pieces) break;
  }
  return length;
}

}  // namespace

bool ReadWholeFile(const char* path, FileContent& content, struct stat& info) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fstat(fd, &info) == 0;
  if (!ok) info.st_mode = 0;
  const bool regular = S_ISREG(info.st_mode);
  content.buffer = LargeBuffer(regular ? static_cast<size_t>(info.st_size) + 1 : size_t{1} << 16);
  const size_t size = regular ? static_cast<size_t>(info.st_size) : 0;
  if (ok && WorkerCount() > 1 && size >> 23) {
    const size_t got = ReadInPieces(fd, content.buffer.get(), size);
    ok = got != SIZE_MAX;
    // What grew past the size, or did not come, the loop below reads.
    if (ok && lseek(fd, static_cast<off_t>(got), SEEK_SET) >= 0) {
      content.length = got;
    } else if (ok) {
      ok = false;
    }
  }
  while (ok) {
    if (content.length == content.buffer.size()) {
      LargeBuffer larger(2 * content.length);
      std::memcpy(larger.get(), content.buffer.get(), content.length);
      content.buffer = std::move(larger);
    }
    const size_t room = content.buffer.size() - content.length;
    ssize_t n = read(fd, content.buffer.get() + content.length, std::min(room, kReadChunkBytes));
    if (n == 0) break;
    if (n < 0 && errno != EINTR) ok = false;
    if (n > 0) content.length += static_cast<size_t>(n);
  }
  int error_code = errno;
  close(fd);
  errno = error_code;
  return ok;
}

InputPieces::~InputPieces() {
  if (fd_ >= 0) close(fd_);
}

bool InputPieces::Open(const char* path, size_t piece_bytes, struct stat& info) {
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  if (fstat(fd_, &info) != 0) return false;
  regular_ = S_ISREG(info.st_mode);
  const auto size = static_cast<size_t>(info.st_size);
  // A byte more than the file, so that the read that fills it meets the end.
  const bool whole = regular_ && size <= piece_bytes;
  if (whole) piece_bytes = size + 1;
  buffers_[1 - current_] = LargeBuffer(piece_bytes);
  next_bytes_ = whole || WorkerCount() == 1
                    ? piece_bytes
                    : std::max(piece_bytes / 2, std::min(piece_bytes, kSmallestFirstPiece));
  return true;
}

bool InputPieces::Fill(LargeBuffer& into, size_t& filled, size_t limit) {
  while (!at_end_ && filled < limit) {
    char* at = into.get() + filled;
    const size_t wanted = limit - filled;
    if (regular_ && WorkerCount() > 1 && wanted >= kReadInPiecesBytes) {
      const size_t got = ReadInPieces(fd_, at, wanted, offset_);
      if (got == SIZE_MAX) return false;
      filled += got;
      offset_ += got;
      if (got == wanted) continue;
      // Short: the file ended, which a plain read then confirms.
    }
    const ssize_t n =
        regular_ ? pread(fd_, at, std::min(wanted, kReadChunkBytes), static_cast<off_t>(offset_))
                 : read(fd_, at, wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) at_end_ = true;
    filled += static_cast<size_t>(n);
    offset_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool InputPieces::Next(char*& piece, size_t& length) {
  size_t filled = carried_end_ - carried_begin_;
  if (at_end_ && filled == 0) {
    // The end: the memory goes back at once.
    buffers_[0] = LargeBuffer();
    buffers_[1] = LargeBuffer();
    length = 0;
    return true;
  }
  const LargeBuffer& from = buffers_[current_];
  LargeBuffer& into = buffers_[1 - current_];
  if (into.size() < from.size()) into = LargeBuffer(from.size());
  // The carried bytes start the next piece.
  if (filled) std::memcpy(into.get(), from.get() + carried_begin_, filled);
  carried_begin_ = carried_end_ = 0;
  size_t searched = 0, limit = std::min(next_bytes_, into.size());
  while (true) {
    if (!Fill(into, filled, limit)) return false;
    const char* begin = into.get();
    const void* lf = memrchr(begin + searched, '\n', filled - searched);
    if (lf || at_end_) {
      length = lf ? static_cast<size_t>(static_cast<const char*>(lf) - begin) + 1 : filled;
      carried_begin_ = length;
      carried_end_ = filled;
      current_ = 1 - current_;
      piece = into.get();
      next_bytes_ = std::min(2 * next_bytes_, into.size());
      return true;
    }
    searched = filled;
    if (limit < into.size()) {
      // A line longer than a first piece: the rest of the buffer first.
      limit = into.size();
      continue;
    }
    // One line longer than the buffer: a buffer twice the size.
    LargeBuffer larger(2 * into.size());
    std::memcpy(larger.get(), into.get(), filled);
    into = std::move(larger);
    limit = into.size();
  }
}

}  // namespace tablajoin
