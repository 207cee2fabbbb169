/*
 * Takes over where the inline writes run out of room: HandOver empties the buffer first, so bytes
 * leave in the order written, and Drained passes them to the plain or the positional drain.
 */
#include "OutputSink.h"

#include <utility>

namespace tablajoin {

OutputSink::OutputSink(Drain drain, size_t capacity)
    : drain_(std::move(drain)),
      owned_(new char[capacity]),
      buffer_(owned_.get()),
      capacity_(capacity) {}

OutputSink::OutputSink(PositionalDrain drain, uint64_t position, size_t capacity)
    : positional_(std::move(drain)),
      position_(position),
      owned_(new char[capacity]),
      buffer_(owned_.get()),
      capacity_(capacity) {}

OutputSink::OutputSink(Drain drain, char* storage, size_t capacity)
    : drain_(std::move(drain)), buffer_(storage), capacity_(capacity) {}

bool OutputSink::Drained(std::string_view s) {
  if (!positional_) return drain_(s);
  const bool ok = positional_(Gathered(&s, 1), position_);
  // Counts the bytes even where the drain failed: 10 bytes at 100 leave 110.
  position_ += s.size();
  return ok;
}

void OutputSink::HandOver() {
  if (ok_ && length_ > 0) ok_ = Drained(std::string_view(buffer_, length_));
  // Emptied after a failure too, so later writes still find room and their bytes are dropped.
  length_ = 0;
}

bool OutputSink::Flush() {
  HandOver();
  return ok_;
}

void OutputSink::WriteLarge(std::string_view s) {
  HandOver();
  // A chunk larger than the buffer goes straight through: copying it first
  // would only cost time.
  if (s.size() >= capacity_) {
    if (ok_) ok_ = Drained(s);
    return;
  }
  std::memcpy(buffer_, s.data(), s.size());
  length_ = s.size();
}

void OutputSink::MakeRoom(size_t n) {
  HandOver();
  if (n <= capacity_) return;
  capacity_ = n;
  // Nothing needs copying, as HandOver left the buffer empty; storage the caller lent is not
  // freed.
  owned_.reset(new char[n]);
  buffer_ = owned_.get();
}

}  // namespace tablajoin
