#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Workers.h"

namespace tablajoin {
namespace {

constexpr long kExt4Magic = 0xEF53;  // EXT4_SUPER_MAGIC, ext2's and ext3's too
// A smaller file is left to the kernel: reserving would save less than it costs.
constexpr uint64_t kReserveFrom = uint64_t{1} << 20;
constexpr uint64_t kReserveStretch = uint64_t{32} << 20;

bool OnExt4(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && info.f_type == kExt4Magic;
}

}  // namespace

OutputFile::OutputFile(int fd, bool regular)
    : fd_(fd), regular_(regular), reserves_(regular && OnExt4(fd)) {}

void OutputFile::ReserveThrough(uint64_t end) {
  if (end < kReserveFrom || end <= reserved_end_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(reserving_);
  const uint64_t from = reserved_end_.load(std::memory_order_relaxed);
  if (end <= from || !reserves_) return;
  const uint64_t to = std::max(end, from + kReserveStretch);
  // A call that fails part way may keep what it got: the end moves on
  // either way, so that the release at the end gives it back.
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                static_cast<off_t>(to - from)) != 0) {
    reserves_ = false;  // advice refused (no room, no support): the writes go on without
  }
  reserved_end_.store(to, std::memory_order_release);
}

bool OutputFile::ReleaseUnwritten() {
  std::lock_guard<std::mutex> lock(reserving_);
  if (reserved_end_.exchange(0) == 0) return true;
  // The size as the file has it, not as the writes meant it: no byte changes.
  struct stat info;
  return fstat(fd_, &info) == 0 && ftruncate(fd_, info.st_size) == 0;
}

bool OutputFile::Failed(int error) {
  int none = 0;
  error_.compare_exchange_strong(none, error);
  return false;
}

bool OutputFile::Append(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd_, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool OutputFile::WriteAt(std::string_view s, uint64_t offset) {
  if (reserves_.load(std::memory_order_relaxed)) ReserveThrough(offset + s.size());
  while (!s.empty()) {
    const ssize_t n = pwrite(fd_, s.data(), s.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    s.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool OutputFile::WriteCopy(std::string_view text, uint64_t offset) {
  if (!regular_) return Append(text);
  // Pieces of a megabyte or more, a few per worker.
  const size_t pieces = std::max<size_t>(1, std::min(4 * WorkerCount(), text.size() >> 20));
  std::atomic<bool> ok{true};
  RunTasks(pieces, [&](size_t p) {
    const size_t begin = text.size() * p / pieces, end = text.size() * (p + 1) / pieces;
    if (!WriteAt(text.substr(begin, end - begin), offset + begin)) ok = false;
  });
  return ok;
}

}  // namespace tablajoin
