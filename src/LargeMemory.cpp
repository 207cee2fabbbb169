#include "LargeMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace tablajoin {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundToHugePage(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

std::atomic<size_t> bytes_in_use{0};
std::atomic<size_t> cap{SIZE_MAX};

// Counts `bytes` in, or throws where that passes the cap.
void Take(size_t bytes) {
  const size_t before = bytes_in_use.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes > cap.load(std::memory_order_relaxed)) {
    bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    StopKeepingFreedBlocks();
    throw MemoryCapReached();
  }
}

void Give(size_t bytes) { bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

// Whether the kernel moves a range that spans several mappings in one
// mremap, as Linux does from 6.17 on. A block grown in place once is such a
// range: its old pages, moved, and the fresh tail beside them. Where the
// kernel cannot move one, blocks grow by mremap's own resizing instead,
// which keeps each block one mapping but not always on a huge-page
// boundary.
bool MovesAcrossMappings() {
  static const bool moves = [] {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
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

// Mapped blocks freed and kept for the blocks asked for next. On a virtual
// machine a page's first touch is a trip to the host, which costs far more
// than the writes that fill it; a kept block's pages are touched already.
// A block asked for is cut from the front of the smallest kept block that
// holds it, the rest staying kept: the input's pieces, freed once it is
// read, serve the joins' row lists and hash sets (star's first touches
// fell from 114 MiB to 66). A block that needs fresh pages unmaps every
// kept block first, so kept blocks live only from a free to the next
// fresh mapping and take the mapped bytes past no height they had not
// reached; what stages between take from the heap is for their callers to
// weigh (ReleaseKeptBlocks).
class KeptBlocks {
 public:
  // A block of `mapped` bytes, a huge-page multiple, already counted in.
  char* Get(size_t mapped) {
    char* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto best = blocks_.end();
      for (auto b = blocks_.begin(); b != blocks_.end(); ++b) {
        if (b->bytes >= mapped && (best == blocks_.end() || b->bytes < best->bytes)) best = b;
      }
      if (best == blocks_.end()) return MapNew(mapped);
      p = best->at;
      best->at += mapped;
      best->bytes -= mapped;
      if (best->bytes == 0) blocks_.erase(best);
    }
#ifndef NDEBUG
    std::memset(p, 0xA5, mapped);  // no caller may count on a block's old bytes, or on zeros
#endif
    return p;
  }

  void Keep(char* p, size_t mapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      munmap(p, mapped);
      return;
    }
    blocks_.push_back({p, mapped});
  }

  // Unmaps every kept block, and keeps none from now on where `for_good`.
  void Release(bool for_good) {
    std::lock_guard<std::mutex> lock(mutex_);
    UnmapAll();
    stopped_ = stopped_ || for_good;
  }

  size_t KeptBytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t bytes = 0;
    for (const Block& b : blocks_) bytes += b.bytes;
    return bytes;
  }

 private:
  struct Block {
    char* at;
    size_t bytes;
  };

  // A new mapping, once every kept block is unmapped; under mutex_.
  char* MapNew(size_t mapped) {
    UnmapAll();
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, mapped, MADV_HUGEPAGE);  // advice only: fine if refused
    return static_cast<char*>(p);
  }

  void UnmapAll() {
    for (const Block& b : blocks_) munmap(b.at, b.bytes);
    blocks_.clear();
  }

  std::mutex mutex_;
  std::vector<Block> blocks_;
  bool stopped_ = false;
};

KeptBlocks& Kept() {
  // Never destroyed, so that a block freed while the program's statics are
  // torn down at exit still finds it.
  static auto* kept = new KeptBlocks();
  return *kept;
}

// A block of `mapped` bytes, a huge-page multiple, counted in.
char* MapBlock(size_t mapped) {
  Take(mapped);
  try {
    return Kept().Get(mapped);
  } catch (...) {
    Give(mapped);
    throw;
  }
}

}  // namespace

size_t LargeBytesInUse() { return bytes_in_use.load(std::memory_order_relaxed); }
size_t LargeBytesKept() { return Kept().KeptBytes(); }
void ReleaseKeptBlocks() { Kept().Release(false); }
void StopKeepingFreedBlocks() { Kept().Release(true); }
void SetLargeMemoryCap(size_t bytes) { cap = bytes; }

void* AllocateLarge(size_t bytes) {
  if (bytes >= kMappedBytes) return MapBlock(RoundToHugePage(bytes));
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
  if (new_mapped < old_mapped) {
    Give(old_mapped - new_mapped);
    Kept().Keep(static_cast<char*>(p) + new_mapped, old_mapped - new_mapped);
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
  // A fresh mapping, which the kernel places on a huge-page boundary, and
  // the old pages moved to its start: mremap's own choice of address need
  // not be aligned, and a block that is not gets no huge pages.
  char* moved = MapBlock(new_mapped);
  if (mremap(p, old_mapped, old_mapped, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == MAP_FAILED) {
    munmap(moved, new_mapped);
    Give(new_mapped);
    throw std::bad_alloc();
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
    Give(RoundToHugePage(bytes));
    Kept().Keep(static_cast<char*>(p), RoundToHugePage(bytes));
  }
}

}  // namespace tablajoin
