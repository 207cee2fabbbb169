// Ketten: work split in two halves that run at once.
//
// The program is built for a machine with two cores, and most of its passes
// split into two halves that write disjoint output. Ketten runs one half on
// a helper thread and the other on the caller's; it returns once both are
// done, with either half's exception rethrown, so the caller sees the same
// result as if it had run the halves one after the other. Work below
// kKettenSorok rows, and a system that refuses a thread, get that: both
// halves on the caller's thread, first half first. The halves are split the
// same way either way, so small inputs test the splitting too.
#ifndef TABLAJOIN_KETTEN_H_
#define TABLAJOIN_KETTEN_H_

#include <cstddef>
#include <functional>

#include "Kimenet.h"

// Below this many rows a second thread costs more than it saves.
inline constexpr size_t kKettenSorok = size_t{1} << 15;

// Runs resz(0) and resz(1), at once when `parhuzamosan`.
void Ketten(bool parhuzamosan, const std::function<void(int resz)>& resz);

// Runs tartomany(0, n / 2) and tartomany(n / 2, n), at once for n from
// kKettenSorok on.
void KettenFelezve(size_t n, const std::function<void(size_t eleje, size_t vege)>& tartomany);

// Writes chunks 0 .. db - 1 into `ki`, in order: each is made by
// darab(c, helyi) into a buffer of the thread that took it, and goes to `ki`
// once every chunk before it has. The threads take the chunks one by one,
// two of them when `parhuzamosan`, so formatting one chunk overlaps with
// handing over another. Only the thread whose turn it is touches `ki`.
void KettenIr(Kimenet& ki, size_t db, bool parhuzamosan,
              const std::function<void(size_t c, Kimenet& helyi)>& darab);

#endif  // TABLAJOIN_KETTEN_H_
