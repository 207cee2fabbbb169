// Kimenet: a buffered byte sink.
//
// Bytes collect in a large buffer and go to the drain, a callable that takes
// a chunk and reports success, only when the buffer is full or on Flush. A
// drain that fails once makes every later write a no-op and Ok() false, so the
// caller tests for errors once at the end instead of after every write.
#ifndef TABLAJOIN_KIMENET_H_
#define TABLAJOIN_KIMENET_H_

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "Bajtok.h"

class Kimenet {
 public:
  using Lefolyo = std::function<bool(std::string_view)>;

  explicit Kimenet(Lefolyo lefolyo, size_t kapacitas = size_t{1} << 20);
  Kimenet(const Kimenet&) = delete;
  Kimenet& operator=(const Kimenet&) = delete;

  void Ir(std::string_view s) {
    if (s.size() <= kapacitas_ - hossz_) {
      if (s.empty()) return;  // an empty view may have no storage at all
      std::memcpy(puffer_.get() + hossz_, s.data(), s.size());
      hossz_ += s.size();
    } else {
      IrNagyot(s);
    }
  }
  void Ir(char c) {
    if (hossz_ == kapacitas_) Urit();
    puffer_[hossz_++] = c;
  }

  // Room for `n` bytes, contiguous, to be filled and then handed back with
  // Lezar(end of what was written). The buffer grows for an n larger than it.
  char* Foglal(size_t n) {
    if (n > kapacitas_ - hossz_) Helyet(n);
    return puffer_.get() + hossz_;
  }
  void Lezar(const char* vege) { hossz_ = static_cast<size_t>(vege - puffer_.get()); }

  // Hands everything buffered to the drain; returns Ok().
  bool Flush();
  bool Ok() const { return ok_; }

 private:
  void IrNagyot(std::string_view s);
  void Urit();
  void Helyet(size_t n);

  Lefolyo lefolyo_;
  std::unique_ptr<char[]> puffer_;
  size_t kapacitas_;
  size_t hossz_ = 0;
  bool ok_ = true;
};

#endif  // TABLAJOIN_KIMENET_H_
