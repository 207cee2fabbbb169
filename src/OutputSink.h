// OutputSink: a buffered byte sink.
//
// Bytes collect in a large buffer and go to the drain, a callable that takes
// a chunk and reports success, only when the buffer is full or on Flush. A
// drain that fails once makes every later write a no-op and Ok() false, so the
// caller tests for errors once at the end instead of after every write.
//
// A positional sink drains to offsets of its destination (a regular file,
// through pwritev), from a starting position on; it also lets several workers
// write pieces at offsets of their own at once (WriteAt), after which the
// one that owns the sink moves its position past them (Advance). A write at
// an offset may gather its bytes from several places, to go out in one call.
#ifndef TABLAJOIN_OUTPUT_SINK_H_
#define TABLAJOIN_OUTPUT_SINK_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace tablajoin {

// The kernel keeps a file's pages in runs (folios) as large as a write's
// alignment and length allow, and a write that starts or ends inside a run
// splits it. Writes at offsets that start and end at multiples of this go
// quicker: 200 MB in 256 KiB writes (blocks reserved ahead) took 30 ms,
// against 33 at multiples of 64 KiB and 38-42 at no multiple at all.
constexpr uint64_t kPageRunBytes = uint64_t{1} << 16;

// The start of the page run that holds `offset`.
inline uint64_t PageRunStart(uint64_t offset) { return offset & ~(kPageRunBytes - 1); }

class OutputSink {
 public:
  using Drain = std::function<bool(std::string_view)>;
  // Bytes that go out one after another, gathered from wherever they lie.
  using Gathered = std::span<const std::string_view>;
  using PositionalDrain = std::function<bool(Gathered, uint64_t offset)>;

  explicit OutputSink(Drain drain, size_t capacity = size_t{1} << 20);
  OutputSink(PositionalDrain drain, uint64_t position, size_t capacity = size_t{1} << 20);
  // A sink that buffers in `storage`, `capacity` bytes that the caller owns
  // and keeps for the sink's life, until a Reserve larger than that makes
  // it take a buffer of its own.
  OutputSink(Drain drain, char* storage, size_t capacity);
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  void Write(std::string_view s) {
    if (s.size() <= capacity_ - length_) {
      if (s.empty()) return;  // an empty view may have no storage at all
      std::memcpy(buffer_ + length_, s.data(), s.size());
      length_ += s.size();
    } else {
      WriteLarge(s);
    }
  }
  void Write(char c) {
    if (length_ == capacity_) HandOver();
    buffer_[length_++] = c;
  }

  // Room for `n` bytes, contiguous, to be filled and then handed back with
  // Commit(end of what was written). The buffer grows for an n larger than it.
  char* Reserve(size_t n) {
    if (n > capacity_ - length_) MakeRoom(n);
    return buffer_ + length_;
  }
  void Commit(const char* end) { length_ = static_cast<size_t>(end - buffer_); }

  // Hands everything buffered to the drain; returns Ok().
  bool Flush();
  // The bytes buffered and not yet handed over, for a caller that takes
  // them itself and then calls Discard: one copy fewer than a drain.
  std::string_view Buffered() const { return std::string_view(buffer_, length_); }
  void Discard() { length_ = 0; }
  bool Ok() const { return ok_; }
  void Fail() { ok_ = false; }

  bool Positional() const { return static_cast<bool>(positional_); }
  // Where the next byte handed over goes; after Flush, where the next one
  // written will.
  uint64_t Position() const { return position_; }
  // Writes the gathered bytes at `offset` at once, past the buffer; safe
  // from several threads. Does not touch Ok(): the caller gathers the failures.
  bool WriteAt(Gathered gathered, uint64_t offset) const { return positional_(gathered, offset); }
  void Advance(uint64_t bytes) { position_ += bytes; }

 private:
  void WriteLarge(std::string_view s);
  void HandOver();
  void MakeRoom(size_t n);

  // Hands `s` on, to the drain or at the position.
  bool Drained(std::string_view s);

  Drain drain_;
  PositionalDrain positional_;
  uint64_t position_ = 0;
  std::unique_ptr<char[]> owned_;  // the buffer, where the sink owns it
  char* buffer_;
  size_t capacity_;
  size_t length_ = 0;
  bool ok_ = true;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_OUTPUT_SINK_H_
