#include "LargeMemory.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace tablajoin {
namespace {

// Below this a block is not worth a mapping of its own.
constexpr size_t kMappedThreshold = size_t{4} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundToHugePage(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kMappedThreshold) {
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* p = mmap(nullptr, RoundToHugePage(bytes), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, RoundToHugePage(bytes), MADV_HUGEPAGE);  // advice only: fine if refused
  return p;
}

void FreeLarge(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kMappedThreshold) {
    std::free(p);
  } else {
    munmap(p, RoundToHugePage(bytes));
  }
}

}  // namespace tablajoin
