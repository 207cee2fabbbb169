#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

bool OutputFile::WriteAt(OutputSink::Gathered gathered, uint64_t offset) {
  std::vector<iovec> left;
  uint64_t end = offset;
  for (std::string_view s : gathered) {
    if (!s.empty()) left.push_back({const_cast<char*>(s.data()), s.size()});
    end += s.size();
  }
  if (reserves_.load(std::memory_order_relaxed)) ReserveThrough(end);
  for (size_t first = 0; first < left.size();) {
    const ssize_t n = pwritev(fd_, left.data() + first, static_cast<int>(left.size() - first),
                              static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    offset += static_cast<uint64_t>(n);
    // A short write: on from the first byte it left.
    for (auto done = static_cast<size_t>(n); done > 0;) {
      const size_t taken = std::min(done, left[first].iov_len);
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + taken;
      left[first].iov_len -= taken;
      done -= taken;
      if (left[first].iov_len == 0) ++first;
    }
  }
  return true;
}

bool OutputFile::WriteCopy(std::string_view text, uint64_t offset, bool last) {
  if (!regular_) return Append(text);
  // What the call before held back goes first, and this one holds back its
  // bytes past the start of the last page run they reach, unless they end
  // the copy: so every write but the copy's last ends where a run starts.
  const std::string_view held(held_.get(), held_length_);
  const uint64_t from = offset - held.size(), end = offset + text.size();
  const uint64_t cut = last ? end : std::max(from, PageRunStart(end));
  // Writes of a megabyte or more, a few per worker, each but the first
  // starting a run.
  const size_t writes = std::max<size_t>(1, std::min(4 * WorkerCount(), text.size() >> 20));
  auto start = [&](size_t w) -> uint64_t {
    if (w == 0) return from;
    if (w == writes) return cut;
    return std::min(std::max(PageRunStart(offset + text.size() * w / writes), from), cut);
  };
  // The bytes of [begin, stop), which lie in `held` and then in `text`.
  auto bytes = [&](uint64_t begin, uint64_t stop) -> std::string_view {
    if (begin >= stop) return {};
    if (stop <= offset) return held.substr(begin - from, stop - begin);
    return text.substr(begin - offset, stop - begin);
  };
  std::atomic<bool> ok{true};
  RunTasks(writes, [&](size_t w) {
    const uint64_t begin = start(w), stop = start(w + 1);
    if (begin >= stop) return;
    const uint64_t split = std::min(std::max(begin, offset), stop);
    const std::string_view gathered[2] = {bytes(begin, split), bytes(split, stop)};
    if (!WriteAt(gathered, begin)) ok = false;
  });
  // The text's buffer may be reused once this returns, so what is held
  // back is copied, less than a run: the text's tail, or where nothing was
  // written (`from` being a run's start, so that `cut` is too), all of it
  // after what was held before.
  if (!held_) held_.reset(new char[kPageRunBytes]);
  const size_t kept_from = cut < offset ? held_length_ : 0;
  const std::string_view kept = text.substr(std::max(cut, offset) - offset);
  if (!kept.empty()) std::memcpy(held_.get() + kept_from, kept.data(), kept.size());
  held_length_ = kept_from + kept.size();
  return ok;
}

}  // namespace tablajoin
