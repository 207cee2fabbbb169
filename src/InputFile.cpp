#include "InputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tablajoin {

bool ReadWholeFile(const char* path, FileContent& content, struct stat& info) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fstat(fd, &info) == 0;
  if (!ok) info.st_mode = 0;
  content.buffer =
      LargeBuffer(S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) + 1 : size_t{1} << 16);
  while (ok) {
    if (content.length == content.buffer.size()) {
      LargeBuffer larger(2 * content.length);
      std::memcpy(larger.get(), content.buffer.get(), content.length);
      content.buffer = std::move(larger);
    }
    ssize_t n =
        read(fd, content.buffer.get() + content.length, content.buffer.size() - content.length);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) ok = false;
    if (n > 0) content.length += static_cast<size_t>(n);
  }
  int error_code = errno;
  close(fd);
  errno = error_code;
  return ok;
}

}  // namespace tablajoin
