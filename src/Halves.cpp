/*
 * Splits work in two, running the second half on a helper thread where one is asked for and can be
 * started, and returns only when both are done.
 */
#include "Halves.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace tablajoin {

void RunHalves(bool parallel, const std::function<void(int half)>& half) {
  std::thread helper;
  std::exception_ptr helper_error;
  if (parallel) {
    try {
      helper = std::thread([&] {
        try {
          half(1);
        } catch (...) {
          // An exception leaving the thread's function would end the program.
          helper_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the caller's will do both.
    }
  }
  try {
    half(0);
  } catch (...) {
    // Destroying a joinable thread terminates the program; half 0's error then wins over half 1's.
    if (helper.joinable()) helper.join();
    throw;
  }
  if (!helper.joinable()) return half(1);
  helper.join();
  if (helper_error) std::rethrow_exception(helper_error);
}

void RunInHalves(size_t n, const std::function<void(size_t begin, size_t end)>& range) {
  // An odd row goes to the second half: 7 gives [0, 3) and [3, 7).
  const size_t mid = n / 2;
  RunHalves(n >= kParallelRows, [&](int half) { half == 0 ? range(0, mid) : range(mid, n); });
}

}  // namespace tablajoin
