#include "LargeMemory.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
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
