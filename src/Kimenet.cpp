#include "Kimenet.h"

#include <utility>

Kimenet::Kimenet(Lefolyo lefolyo, size_t kapacitas)
    : lefolyo_(std::move(lefolyo)), puffer_(new char[kapacitas]), kapacitas_(kapacitas) {}

void Kimenet::Urit() {
  if (ok_ && hossz_ > 0) ok_ = lefolyo_(std::string_view(puffer_.get(), hossz_));
  hossz_ = 0;
}

bool Kimenet::Flush() {
  Urit();
  return ok_;
}

void Kimenet::IrNagyot(std::string_view s) {
  Urit();
  // A chunk larger than the buffer goes straight through: copying it first
  // would only cost time.
  if (s.size() >= kapacitas_) {
    if (ok_) ok_ = lefolyo_(s);
    return;
  }
  std::memcpy(puffer_.get(), s.data(), s.size());
  hossz_ = s.size();
}

void Kimenet::Helyet(size_t n) {
  Urit();
  if (n <= kapacitas_) return;
  kapacitas_ = n;
  puffer_.reset(new char[n]);
}
