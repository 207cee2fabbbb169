// Large blocks of memory on transparent huge pages, where the kernel offers
// them.
//
// A join reads its tables in another table's row order, so with 4 KiB pages
// nearly every value read is a TLB miss as well as a cache miss, and every
// 4 KiB touched for the first time costs a page fault. Blocks of a few
// megabytes and more are therefore mapped on their own and marked for huge
// pages; smaller ones come from the ordinary heap.
#ifndef TABLAJOIN_LARGE_MEMORY_H_
#define TABLAJOIN_LARGE_MEMORY_H_

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace tablajoin {

void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes);

// Thrown by AllocateLarge where a block would take the blocks in use past
// the cap: the caller may then take a path that needs less memory.
class MemoryCapReached : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory cap reached"; }
};

// The bytes of the blocks AllocateLarge has handed out and not yet taken
// back: every table, row list and hash set of the in-memory join.
size_t LargeBytesInUse();
// Past `bytes` in use, AllocateLarge throws MemoryCapReached; SIZE_MAX, the
// start, sets no cap.
void SetLargeMemoryCap(size_t bytes);

// A stateless allocator over AllocateLarge, for the vectors that hold rows.
// LargeVector<T>(n) and resize(n) leave trivial elements uninitialised.
template <class T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) {}  // NOLINT(google-explicit-constructor)
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLarge(p, n * sizeof(T)); }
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
  bool operator==(const LargeAllocator<U>&) const {
    return true;
  }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// An owned buffer of AllocateLarge memory, uninitialised.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  explicit LargeBuffer(size_t bytes)
      : p_(static_cast<char*>(AllocateLarge(bytes))), slot_count_(bytes) {}
  LargeBuffer(LargeBuffer&& m) noexcept { swap(m); }
  LargeBuffer& operator=(LargeBuffer&& m) noexcept {
    // Move-and-swap: m is moved from once, into the temporary.
    // cppcheck-suppress accessMoved
    LargeBuffer(std::move(m)).swap(*this);
    return *this;
  }
  ~LargeBuffer() { FreeLarge(p_, slot_count_); }
  void swap(LargeBuffer& m) noexcept {
    std::swap(p_, m.p_);
    std::swap(slot_count_, m.slot_count_);
  }
  char* get() const { return p_; }
  size_t size() const { return slot_count_; }

 private:
  char* p_ = nullptr;
  size_t slot_count_ = 0;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_LARGE_MEMORY_H_
