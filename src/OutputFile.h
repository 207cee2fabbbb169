// The output file of a run, written by pieces: in order through write(2)
// where it is a pipe or a device, and at offsets through pwrite(2) where it
// is a regular file, so that several workers may write at once and none
// waits for its turn to do so.
#ifndef TABLAJOIN_OUTPUT_FILE_H_
#define TABLAJOIN_OUTPUT_FILE_H_

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tablajoin {

class OutputFile {
 public:
  OutputFile(int fd, bool regular) : fd_(fd), regular_(regular) {}

  bool Regular() const { return regular_; }
  // Writes `s` after what Append wrote before; false on a failure.
  bool Append(std::string_view s);
  // Writes `s` at `offset` of a regular file, from any thread.
  bool WriteAt(std::string_view s, uint64_t offset);
  // Writes `text` at `offset`: for a regular file in pieces, on the
  // workers, at their offsets; else after what came before, `offset` being
  // where that ends.
  bool WriteCopy(std::string_view text, uint64_t offset);
  // The errno of the first failure, or 0.
  int Error() const { return error_.load(); }

 private:
  bool Failed(int error);

  int fd_;
  bool regular_;
  std::atomic<int> error_{0};
};

}  // namespace tablajoin

#endif  // TABLAJOIN_OUTPUT_FILE_H_
