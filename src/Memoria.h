// Large blocks of memory on transparent huge pages, where the kernel offers
// them.
//
// A join reads its tables in another table's row order, so with 4 KiB pages
// nearly every value read is a TLB miss as well as a cache miss, and every
// 4 KiB touched for the first time costs a page fault. Blocks of a few
// megabytes and more are therefore mapped on their own and marked for huge
// pages; smaller ones come from the ordinary heap.
#ifndef TABLAJOIN_MEMORIA_H_
#define TABLAJOIN_MEMORIA_H_

#include <cstddef>
#include <utility>
#include <vector>

void* NagyFoglal(size_t bajtok);
void NagyFelszabadit(void* p, size_t bajtok);

// A stateless allocator over NagyFoglal, for the vectors that hold rows.
// NagyVektor<T>(n) and resize(n) leave trivial elements uninitialised.
template <class T>
struct NagyLapos {
  using value_type = T;
  NagyLapos() = default;
  template <class U>
  NagyLapos(const NagyLapos<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(NagyFoglal(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { NagyFelszabadit(p, n * sizeof(T)); }
  // Elements made without a value are left uninitialised, as `new T` leaves
  // them: every vector of rows is filled right after it is sized, and zeroing
  // it first would cost a pass over memory about to be written anyway.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const NagyLapos<U>&) const {
    return true;
  }
};

template <class T>
using NagyVektor = std::vector<T, NagyLapos<T>>;

// An owned buffer of NagyFoglal memory, uninitialised.
class NagyPuffer {
 public:
  NagyPuffer() = default;
  explicit NagyPuffer(size_t bajtok) : p_(static_cast<char*>(NagyFoglal(bajtok))), meret_(bajtok) {}
  NagyPuffer(NagyPuffer&& m) noexcept { swap(m); }
  NagyPuffer& operator=(NagyPuffer&& m) noexcept {
    // Move-and-swap: m is moved from once, into the temporary.
    // cppcheck-suppress accessMoved
    NagyPuffer(std::move(m)).swap(*this);
    return *this;
  }
  ~NagyPuffer() { NagyFelszabadit(p_, meret_); }
  void swap(NagyPuffer& m) noexcept {
    std::swap(p_, m.p_);
    std::swap(meret_, m.meret_);
  }
  char* get() const { return p_; }
  size_t size() const { return meret_; }

 private:
  char* p_ = nullptr;
  size_t meret_ = 0;
};

#endif  // TABLAJOIN_MEMORIA_H_
