#include "OutputSink.h"

#include <utility>

namespace tablajoin {

OutputSink::OutputSink(Drain drain, size_t capacity)
    : drain_(std::move(drain)), buffer_(new char[capacity]), capacity_(capacity) {}

void OutputSink::HandOver() {
  if (ok_ && length_ > 0) ok_ = drain_(std::string_view(buffer_.get(), length_));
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
    if (ok_) ok_ = drain_(s);
    return;
  }
  std::memcpy(buffer_.get(), s.data(), s.size());
  length_ = s.size();
}

void OutputSink::MakeRoom(size_t n) {
  HandOver();
  if (n <= capacity_) return;
  capacity_ = n;
  buffer_.reset(new char[n]);
}

}  // namespace tablajoin
