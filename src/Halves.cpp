#include "Halves.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

void RunHalves(bool parallel, const std::function<void(int half)>& half) {
  std::thread helper;
  std::exception_ptr helper_error;
  if (parallel) {
    try {
      helper = std::thread([&] {
        try {
          half(1);
        } catch (...) {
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
    if (helper.joinable()) helper.join();
    throw;
  }
  if (!helper.joinable()) return half(1);
  helper.join();
  if (helper_error) std::rethrow_exception(helper_error);
}

void RunInHalves(size_t n, const std::function<void(size_t begin, size_t end)>& range) {
  const size_t mid = n / 2;
  RunHalves(n >= kParallelRows, [&](int half) { half == 0 ? range(0, mid) : range(mid, n); });
}

namespace {

// Whose turn it is to hand bytes to the shared sink.
class TurnKeeper {
 public:
  // Waits until chunk c may go out; false if the work was called off.
  bool WaitFor(size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return turn_ == c || cancelled_; });
    return turn_ == c;
  }
  void Done(size_t c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      turn_ = c + 1;
    }
    changed_.notify_all();
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t turn_ = 0;
  bool cancelled_ = false;
};

}  // namespace

void WriteChunksInOrder(OutputSink& out, size_t count, bool parallel,
                        const std::function<void(size_t c, OutputSink& local)>& make_chunk) {
  TurnKeeper order;
  std::atomic<size_t> next{0};
  RunHalves(parallel, [&](int) {
    size_t c = 0;
    // A chunk larger than this buffer goes out in pieces, each in its turn.
    OutputSink local([&](std::string_view s) {
      if (!order.WaitFor(c)) return false;
      out.Write(s);
      return out.Ok();
    });
    try {
      // Each thread takes the next chunk free: a thread alone takes them all.
      while ((c = next.fetch_add(1)) < count) {
        make_chunk(c, local);
        local.Flush();
        if (!order.WaitFor(c)) return;
        order.Done(c);
      }
    } catch (...) {
      order.Cancel();
      throw;
    }
  });
}
