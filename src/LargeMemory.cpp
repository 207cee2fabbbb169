#include "LargeMemory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tablajoin {
namespace {

// Below this a block is not worth a mapping of its own.
constexpr size_t kMappedThreshold = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundToHugePage(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

std::atomic<size_t> bytes_in_use{0};
std::atomic<size_t> cap{SIZE_MAX};

// Counts `bytes` in, or throws where that passes the cap.
void Take(size_t bytes) {
  const size_t before = bytes_in_use.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes > cap.load(std::memory_order_relaxed)) {
    bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed);
    throw MemoryCapReached();
  }
}

void Give(size_t bytes) { bytes_in_use.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace

size_t LargeBytesInUse() { return bytes_in_use.load(std::memory_order_relaxed); }
void SetLargeMemoryCap(size_t bytes) { cap = bytes; }

void* AllocateLarge(size_t bytes) {
  Take(bytes < kMappedThreshold ? bytes : RoundToHugePage(bytes));
  if (bytes < kMappedThreshold) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) {
      Give(bytes);
      throw std::bad_alloc();
    }
    return p;
  }
  void* p = mmap(nullptr, RoundToHugePage(bytes), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    Give(RoundToHugePage(bytes));
    throw std::bad_alloc();
  }
  madvise(p, RoundToHugePage(bytes), MADV_HUGEPAGE);  // advice only: fine if refused
  return p;
}

void* ResizeLarge(void* p, size_t old_bytes, size_t new_bytes, size_t keep) {
  if (!p || old_bytes < kMappedThreshold || new_bytes < kMappedThreshold) {
    void* fresh = AllocateLarge(new_bytes);
    if (p && keep) std::memcpy(fresh, p, keep);
    FreeLarge(p, old_bytes);
    return fresh;
  }
  const size_t old_mapped = RoundToHugePage(old_bytes), new_mapped = RoundToHugePage(new_bytes);
  if (new_mapped == old_mapped) return p;
  if (new_mapped < old_mapped) {
    munmap(static_cast<char*>(p) + new_mapped, old_mapped - new_mapped);
    Give(old_mapped - new_mapped);
    return p;
  }
  // A fresh mapping, which the kernel places on a huge-page boundary, and
  // the old pages moved to its start: mremap's own choice of address need
  // not be aligned, and a block that is not gets no huge pages.
  void* moved = AllocateLarge(new_bytes);
  if (mremap(p, old_mapped, old_mapped, MREMAP_MAYMOVE | MREMAP_FIXED, moved) == MAP_FAILED) {
    FreeLarge(moved, new_bytes);
    throw std::bad_alloc();
  }
  Give(old_mapped);
  return moved;
}

void FreeLarge(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kMappedThreshold) {
    std::free(p);
    Give(bytes);
  } else {
    munmap(p, RoundToHugePage(bytes));
    Give(RoundToHugePage(bytes));
  }
}

}  // namespace tablajoin
