// RunHalves: work split in two halves that run at once.
//
// The program is built for a machine with two cores, and most of its passes
// split into two halves that write disjoint output. RunHalves runs one half on
// a helper thread and the other on the caller's; it returns once both are
// done, with either half's exception rethrown, so the caller sees the same
// result as if it had run the halves one after the other. Work below
// kParallelRows rows, and a system that refuses a thread, get that: both
// halves on the caller's thread, first half first. The halves are split the
// same way either way, so small inputs test the splitting too.
#ifndef TABLAJOIN_HALVES_H_
#define TABLAJOIN_HALVES_H_

#include <cstddef>
#include <functional>

namespace tablajoin {

// Below this many rows a second thread costs more than it saves.
inline constexpr size_t kParallelRows = size_t{1} << 15;

// Runs half(0) and half(1), at once when `parallel`.
void RunHalves(bool parallel, const std::function<void(int half)>& half);

// Runs range(0, n / 2) and range(n / 2, n), at once for n from
// kParallelRows on.
void RunInHalves(size_t n, const std::function<void(size_t begin, size_t end)>& range);

}  // namespace tablajoin

#endif  // TABLAJOIN_HALVES_H_
