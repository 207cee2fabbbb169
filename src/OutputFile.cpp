#include "OutputFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Workers.h"

namespace tablajoin {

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
