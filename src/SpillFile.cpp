/*
 * Writes bytes to an unnamed scratch file through a buffer and reads them back by offset. Append
 * fills the buffer, and Flush puts it in the file behind the bytes already written. Reads see the
 * file alone, so Flush must come before reading what was appended. They change nothing in the
 * SpillFile, so several SpillReaders can share one, each with its own position and buffer. A
 * reader keeps a plain pointer to its file, which must outlive it.
 */
#include "SpillFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tablajoin {
namespace {

// A file in `folder` that no name leads to; -1 with errno set on failure.
int OpenUnnamed(const std::string& folder) {
  // With O_TMPFILE, O_EXCL also keeps the file from being linked to a name later.
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  // Only where the kernel or the file system lacks O_TMPFILE, a name that
  // lives for two calls; any other failure is the folder's.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string path = folder + "/tablajoin-spill-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

}  // namespace

SpillFile::SpillFile(const std::string& folder, size_t buffer_bytes)
    : folder_(folder), buffer_bytes_(buffer_bytes) {
  fd_ = OpenUnnamed(folder);
  if (fd_ < 0) Fail("");
}

// The source is left with descriptor -1, so its destructor does not close the file that now
// belongs here.
SpillFile::SpillFile(SpillFile&& m) noexcept
    : folder_(std::move(m.folder_)),
      buffer_bytes_(m.buffer_bytes_),
      fd_(std::exchange(m.fd_, -1)),
      buffer_(std::move(m.buffer_)),
      buffered_(std::exchange(m.buffered_, 0)),
      flushed_(std::exchange(m.flushed_, 0)) {}

SpillFile& SpillFile::operator=(SpillFile&& m) noexcept {
  if (this != &m) {
    if (fd_ >= 0) close(fd_);
    folder_ = std::move(m.folder_);
    buffer_bytes_ = m.buffer_bytes_;
    fd_ = std::exchange(m.fd_, -1);
    buffer_ = std::move(m.buffer_);
    buffered_ = std::exchange(m.buffered_, 0);
    flushed_ = std::exchange(m.flushed_, 0);
  }
  return *this;
}

SpillFile::~SpillFile() {
  if (fd_ >= 0) close(fd_);
}

void SpillFile::Fail(const char* what) const {
  std::string reason = std::strerror(errno);
  if (*what) reason = std::string(what) + ": " + reason;
  throw SpillError(folder_, reason);
}

// A buffer just filled is written only when more bytes come or Flush is called: with a buffer of 8
// bytes, appending 20 writes 8 and 8 and leaves 4 held.
void SpillFile::Append(std::string_view s) {
  if (buffer_.size() == 0) buffer_ = LargeBuffer(buffer_bytes_);
  while (!s.empty()) {
    if (buffered_ == buffer_.size()) Flush();
    const size_t n = std::min(s.size(), buffer_.size() - buffered_);
    std::memcpy(buffer_.get() + buffered_, s.data(), n);
    buffered_ += n;
    s.remove_prefix(n);
  }
}

void SpillFile::Flush() {
  size_t done = 0;
  while (done < buffered_) {
    const ssize_t n =
        pwrite(fd_, buffer_.get() + done, buffered_ - done, static_cast<off_t>(flushed_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A pwrite that takes nothing sets no errno, and Fail words its reason from errno.
      if (n == 0) errno = ENOSPC;
      Fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // Moved on only once all is written, so that Size() stays the same across a Flush, even one that
  // throws.
  flushed_ += buffered_;
  buffered_ = 0;
}

size_t SpillFile::Read(uint64_t offset, char* into, size_t n) const {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd_, into + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) Fail("read");
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

SpillReader::SpillReader(const SpillFile& file, uint64_t begin, uint64_t end, size_t buffer_bytes)
    : file_(&file), position_(begin), end_(end), buffer_(buffer_bytes) {}

bool SpillReader::Next(size_t n, const char*& bytes) {
  if (filled_ - next_ < n) {
    if (AtEnd()) return false;
    // The bytes not yet handed out move to the front and the read goes on behind them, so a
    // request may span two reads. This is what ends the life of the pointer given before.
    const size_t left = filled_ - next_;
    if (n > buffer_.size()) {
      // A record larger than the buffer: the buffer grows to take it.
      LargeBuffer wider(std::max(n, 2 * buffer_.size()));
      std::memcpy(wider.get(), buffer_.get() + next_, left);
      buffer_ = std::move(wider);
    } else {
      std::memmove(buffer_.get(), buffer_.get() + next_, left);
    }
    next_ = 0;
    filled_ = left;
    const size_t want =
        static_cast<size_t>(std::min<uint64_t>(buffer_.size() - filled_, end_ - position_));
    const size_t got = file_->Read(position_, buffer_.get() + filled_, want);
    position_ += got;
    filled_ += got;
    // Read stops short only at the end of the file, so nothing more can come, and AtEnd() must be
    // able to turn true.
    if (got < want) position_ = end_;
    if (filled_ < n) {
      errno = EIO;
      throw SpillError(file_->Folder(), "spill file cut short");
    }
  }
  bytes = buffer_.get() + next_;
  next_ += n;
  return true;
}

}  // namespace tablajoin
