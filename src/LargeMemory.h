// Large blocks of memory, mapped on their own.
//
// Blocks of a megabyte and more are mapped on their own, in multiples of
// 2 MiB; smaller ones come from the ordinary heap. A mapped block
// grows by moving its pages into a larger mapping, so a column grown piece
// by piece as the input streams in is written once, not copied at every
// growth. A freed one is kept for the blocks asked for next, whose pages
// are then touched already, until a block needs fresh pages; a block's
// bytes are garbage, not zeros.
//
// The blocks are marked for transparent huge pages. Every page touched for
// the first time is a fault, and on a virtual machine a fault is a trip to
// the host: a 2 MiB page takes one where 4 KiB pages take 512 (here, 256 MB
// took 0.75 s to touch page by page and 0.01-0.38 s on huge pages), and a
// join that reads its tables in another table's row order misses the TLB
// less. The advice is only advice: where the system's setting is `never`,
// or no huge page is free, the kernel gives small pages. The balance moves
// with the host: on this project's build machine, on another day, huge
// pages touched after a program had freed much memory were the slower
// (wide 0.74 s against 0.46), so the bench, run after DuckDB, is the judge.
#ifndef TABLAJOIN_LARGE_MEMORY_H_
#define TABLAJOIN_LARGE_MEMORY_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tablajoin {

// Blocks of this many bytes or more are mapped on their own, on huge pages.
// As low as a megabyte, since arrays of a few megabytes are common: a
// million rows' row list is 4,000,000 bytes, and the set of one of eight
// parts of a million rows 2,000,016 (at 4 MiB both came from the heap, and
// two keys took 15,700 page faults, at 1 MiB 1,700). A block just past it
// takes 2 MiB.
constexpr size_t kMappedBytes = size_t{1} << 20;

void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes);
// Moves the block `p` of `old_bytes` to one of `new_bytes` that begins with
// its first `keep` bytes, and returns it. Between mapped blocks the kernel
// moves the pages themselves (mremap): nothing is copied and no page is
// touched afresh, which is what makes growing a column by halves cheap.
void* ResizeLarge(void* p, size_t old_bytes, size_t new_bytes, size_t keep);

// Thrown by AllocateLarge where a block would take the blocks in use past
// the cap: the caller may then take a path that needs less memory.
class MemoryCapReached : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory cap reached"; }
};

// The bytes of the blocks AllocateLarge has handed out and not yet taken
// back: every table, row list and hash set of the in-memory join.
size_t LargeBytesInUse();
// The bytes of freed mapped blocks kept for the next ones asked for.
size_t LargeBytesKept();
// Unmaps the kept blocks: for a stage that needs few blocks, beside which
// they would sit unused (the writing of a result takes its chunk buffers,
// a few MiB, and its other memory from the heap).
void ReleaseKeptBlocks();
// Unmaps the kept blocks and keeps none from now on: for a run that goes on
// past memory, whose buffers come from the heap, where blocks kept from the
// tables it held would sit beside them. Reaching the cap calls it too.
void StopKeepingFreedBlocks();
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
  // Makes the buffer `bytes` long, keeping its first `keep` bytes.
  void Resize(size_t bytes, size_t keep) {
    p_ = static_cast<char*>(ResizeLarge(p_, slot_count_, bytes, keep));
    slot_count_ = bytes;
  }

 private:
  char* p_ = nullptr;
  size_t slot_count_ = 0;
};

// A growable array of trivially copyable elements in AllocateLarge memory,
// grown through ResizeLarge: unlike a vector, whose growth allocates anew
// and copies, a large array grows where its pages are. New elements are
// left uninitialised.
template <class T>
class LargeArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeArray() = default;
  LargeArray(std::initializer_list<T> values) { append(values.begin(), values.end()); }
  LargeArray(const LargeArray& m) { append(m.begin(), m.end()); }
  LargeArray& operator=(const LargeArray& m) {
    if (this != &m) LargeArray(m).swap(*this);
    return *this;
  }
  LargeArray(LargeArray&& m) noexcept { swap(m); }
  LargeArray& operator=(LargeArray&& m) noexcept {
    // cppcheck-suppress accessMoved
    LargeArray(std::move(m)).swap(*this);
    return *this;
  }
  ~LargeArray() { FreeLarge(data_, capacity_ * sizeof(T)); }
  void swap(LargeArray& m) noexcept {
    std::swap(data_, m.data_);
    std::swap(size_, m.size_);
    std::swap(capacity_, m.capacity_);
  }

  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n <= capacity_) return;
    data_ = static_cast<T*>(
        ResizeLarge(data_, capacity_ * sizeof(T), n * sizeof(T), size_ * sizeof(T)));
    capacity_ = n;
  }
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }
  void push_back(T value) {
    if (size_ == capacity_) reserve(capacity_ ? 2 * capacity_ : 4);
    data_[size_++] = value;
  }
  void pop_back() { --size_; }
  // Appends [first, last), which lies outside this array.
  void append(const T* first, const T* last) {
    const size_t n = last - first;
    if (size_ + n > capacity_) reserve(std::max(size_ + n, 2 * capacity_));
    if (n) std::memcpy(data_ + size_, first, n * sizeof(T));
    size_ += n;
  }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace tablajoin

#endif  // TABLAJOIN_LARGE_MEMORY_H_
