#include "LargeMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tablajoin {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundToHugePage(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

std::atomic<size_t> bytes_in_use{0};
std::atomic<size_t> cap{SIZE_MAX};

// Maps fresh pages over [p, p + bytes) where a failed mremap left it
// unmapped; a range still mapped stays as it is.
bool Refill(char* p, size_t bytes) {
  return mmap(p, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
              -1, 0) != MAP_FAILED ||
         errno == EEXIST;
}

// Pages of freed mapped blocks, kept mapped for the blocks to come. A page
// touched for the first time costs a fault and the kernel's zeroing of it,
// and a run frees memory as it goes (the parse's part tables, a join's
// hash sets) just before it asks for more: a new block takes kept pages
// first, moved in by mremap with nothing copied, and fresh ones only for
// the rest. The resident memory therefore never passes the most ever in use
// at once; under a cap the kept pages count, and go back first.
class KeptPages {
 public:
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // Keeps the mapped pages [p, p + bytes); bytes is a huge-page multiple.
  void Keep(char* p, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.emplace_back(p, bytes);
    bytes_ += bytes;
  }

  // Moves kept pages over [p, p + bytes) of a fresh mapping, from its start
  // on, as far as they go; the most recently kept first, as the likeliest
  // still in cache. False where a move failed and the kernel would not put
  // fresh pages back where it had already taken the destination away.
  bool MoveInto(char* p, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    while (bytes > 0 && !blocks_.empty()) {
      auto& [block, size] = blocks_.back();
      const size_t n = std::min(size, bytes);
      if (mremap(block, n, n, MREMAP_MAYMOVE | MREMAP_FIXED, p) == MAP_FAILED) {
        munmap(block, size);
        bytes_ -= size;
        blocks_.pop_back();
        if (!Refill(p, n)) return false;
        continue;
      }
      block += n;
      size -= n;
      bytes_ -= n;
      if (size == 0) blocks_.pop_back();
      p += n;
      bytes -= n;
    }
    return true;
  }

  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [block, size] : blocks_) munmap(block, size);
    blocks_.clear();
    bytes_ = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<char*, size_t>> blocks_;
  std::atomic<size_t> bytes_{0};
};

// Whether the kernel moves a range that spans several mappings in one
// mremap, as Linux does from 6.17 on. A block grown in place, or pieced
// together from kept pages, is such a range. Where the kernel cannot move
// one, blocks grow by mremap's own resizing, which keeps each block one
// mapping (but not always on a huge-page boundary), and freed pages are
// not kept.
bool MovesAcrossMappings() {
  static const bool moves = [] {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* from =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void* to = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool moved = false;
    if (from != MAP_FAILED && to != MAP_FAILED) {
      // Two mappings side by side, both touched: the second is read-only.
      std::memset(from, 1, 2 * page);
      mprotect(static_cast<char*>(from) + page, page, PROT_READ);
      moved = mremap(from, 2 * page, 2 * page, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED;
    }
    if (from != MAP_FAILED) munmap(from, 2 * page);
    if (to != MAP_FAILED) munmap(to, 2 * page);
    return moved;
  }();
  return moves;
}

KeptPages& Kept() {
  static KeptPages* kept = new KeptPages;  // never destroyed: frees may run at exit
  return *kept;
}

// Counts `bytes` in, or throws where that passes the cap; kept pages that
// would take the total past it are let go first.
void Take(size_t bytes) {
  const size_t before = bytes_in_use.fetch_add(bytes, std::memory_order_relaxed);
  const size_t limit = cap.load(std::memory_order_relaxed);
  if (before + bytes > limit) {
    bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    throw MemoryCapReached();
  }
  if (limit != SIZE_MAX && before + bytes + Kept().Bytes() > limit) Kept().Release();
}

void Give(size_t bytes) { bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

// A mapping of `mapped` bytes, a huge-page multiple, counted in; nothing of
// it is touched yet.
char* MapFresh(size_t mapped) {
  Take(mapped);
  void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    Give(mapped);
    throw std::bad_alloc();
  }
  madvise(p, mapped, MADV_HUGEPAGE);  // advice only: fine if refused
  return static_cast<char*>(p);
}

}  // namespace

size_t LargeBytesInUse() { return bytes_in_use.load(std::memory_order_relaxed); }
size_t LargeBytesKept() { return Kept().Bytes(); }
void SetLargeMemoryCap(size_t bytes) { cap = bytes; }

// Drops the mapping of `mapped` bytes at p and throws: a move into it failed.
[[noreturn]] void Unmap(char* p, size_t mapped) {
  munmap(p, mapped);
  Give(mapped);
  throw std::bad_alloc();
}

// Keeps the mapped pages [p, p + bytes) for later blocks, or gives them back
// where they could not be moved into one.
void Free(char* p, size_t bytes) {
  if (MovesAcrossMappings()) {
    Kept().Keep(p, bytes);
  } else {
    munmap(p, bytes);
  }
}

void* AllocateLarge(size_t bytes) {
  if (bytes >= kMappedBytes) {
    const size_t mapped = RoundToHugePage(bytes);
    char* p = MapFresh(mapped);
    if (!Kept().MoveInto(p, mapped)) Unmap(p, mapped);
    return p;
  }
  Take(bytes);
  void* p = std::malloc(bytes ? bytes : 1);
  if (!p) {
    Give(bytes);
    throw std::bad_alloc();
  }
  return p;
}

void* ResizeLarge(void* p, size_t old_bytes, size_t new_bytes, size_t keep) {
  if (!p || old_bytes < kMappedBytes || new_bytes < kMappedBytes) {
    void* fresh = AllocateLarge(new_bytes);
    if (p && keep) std::memcpy(fresh, p, keep);
    FreeLarge(p, old_bytes);
    return fresh;
  }
  const size_t old_mapped = RoundToHugePage(old_bytes), new_mapped = RoundToHugePage(new_bytes);
  if (new_mapped == old_mapped) return p;
  char* old_start = static_cast<char*>(p);
  if (new_mapped < old_mapped) {
    Free(old_start + new_mapped, old_mapped - new_mapped);
    Give(old_mapped - new_mapped);
    return p;
  }
  if (!MovesAcrossMappings()) {
    Take(new_mapped - old_mapped);
    void* grown = mremap(p, old_mapped, new_mapped, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) {
      Give(new_mapped - old_mapped);
      throw std::bad_alloc();
    }
    return grown;
  }
  // A fresh mapping, which the kernel places on a huge-page boundary, its
  // tail taken from kept pages and the old pages moved to its start:
  // mremap's own choice of address need not be aligned, and a block that is
  // not gets no huge pages. The old block is left alone until the last
  // move, so that a failure leaves it as it was.
  char* moved = MapFresh(new_mapped);
  if (!Kept().MoveInto(moved + old_mapped, new_mapped - old_mapped) ||
      mremap(p, old_mapped, old_mapped, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == MAP_FAILED) {
    Unmap(moved, new_mapped);
  }
  Give(old_mapped);
  return moved;
}

void FreeLarge(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kMappedBytes) {
    std::free(p);
    Give(bytes);
  } else {
    Free(static_cast<char*>(p), RoundToHugePage(bytes));
    Give(RoundToHugePage(bytes));
  }
}

}  // namespace tablajoin
