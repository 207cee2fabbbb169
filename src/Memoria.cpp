#include "Memoria.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

// Below this a block is not worth a mapping of its own.
constexpr size_t kKuszob = size_t{4} << 20;
constexpr size_t kNagyLap = size_t{2} << 20;

size_t Kerekit(size_t bajtok) { return (bajtok + kNagyLap - 1) / kNagyLap * kNagyLap; }

}  // namespace

void* NagyFoglal(size_t bajtok) {
  if (bajtok < kKuszob) {
    void* p = std::malloc(bajtok ? bajtok : 1);
    if (!p) throw std::bad_alloc();
    return p;
  }
  void* p =
      mmap(nullptr, Kerekit(bajtok), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, Kerekit(bajtok), MADV_HUGEPAGE);  // advice only: fine if refused
  return p;
}

void NagyFelszabadit(void* p, size_t bajtok) {
  if (!p) return;
  if (bajtok < kKuszob) {
    std::free(p);
  } else {
    munmap(p, Kerekit(bajtok));
  }
}
