// The output file of a run, written by pieces: in order through write(2)
// where it is a pipe or a device, and at offsets through pwritev(2) where it
// is a regular file, so that several workers may write at once and none
// waits for its turn to do so.
//
// The kernel copies a file's bytes into its pages one writer at a time, and
// on ext4 it also reserves a block for every page as it goes. Once a file
// passes a megabyte, its blocks are reserved ahead of the writes instead,
// 32 MiB at a time (fallocate, past the end and without changing the
// size), which took a third off that copy: 64 MB written in 256 KiB pieces
// in 15 ms instead of 23, whether reserved at once or by stretches. On two
// cores, lookup's whole run took 6 % less at 1,000,000 rows and 3-9 % at
// 10,000,000, and skewed's 10 %. What is reserved and not written is given
// back at the end, where a truncation to the file's own size frees every
// block past it. Other file systems are left alone: where they keep such
// blocks, or hold them in memory, the last stretch would stay behind.
//
// The copy of the input is written in pieces that start and end where the
// file's page runs do (see kPageRunBytes), holding back the few bytes
// after the last run's start of each piece for the next.
#ifndef TABLAJOIN_OUTPUT_FILE_H_
#define TABLAJOIN_OUTPUT_FILE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "OutputSink.h"

namespace tablajoin {

class OutputFile {
 public:
  OutputFile(int fd, bool regular);

  bool Regular() const { return regular_; }
  // Writes `s` after what Append wrote before; false on a failure.
  bool Append(std::string_view s);
  // Writes the gathered bytes one after another from `offset` of a
  // regular file on, in one call, from any thread.
  bool WriteAt(OutputSink::Gathered gathered, uint64_t offset);
  // Writes `text` at `offset`, where the copy before it ended (0 for the
  // first): for a regular file in pieces, on the workers, at their
  // offsets; else after what came before. Until the `last` of them, the
  // bytes past the last run's start may wait for the next call.
  bool WriteCopy(std::string_view text, uint64_t offset, bool last);
  // Gives back the blocks reserved past the file's end, once the writing
  // is done; false where they stay reserved (no byte changes either way).
  bool ReleaseUnwritten();
  // The errno of the first failure, or 0.
  int Error() const { return error_.load(); }

 private:
  bool Failed(int error);
  // Has the blocks up to `end` reserved, where the file takes reservations.
  void ReserveThrough(uint64_t end);

  int fd_;
  bool regular_;
  std::atomic<bool> reserves_;  // a regular file on ext4, until one fails
  std::mutex reserving_;
  std::atomic<uint64_t> reserved_end_{0};  // 0 until something is reserved
  std::atomic<int> error_{0};
  std::unique_ptr<char[]> held_;  // the copy's bytes held back for its next call
  size_t held_length_ = 0;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_OUTPUT_FILE_H_
