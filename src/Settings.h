// The settings a user may give through the environment, read once at the
// start of a run. The command line itself takes only the two paths.
//
//   TABLAJOIN_QUIET=1     no warnings and no notes on standard error
//   TABLAJOIN_TIMES=1     after a run that succeeds, the wall and CPU time
//                         each of its stages took, in one line on standard
//                         error
//   TABLAJOIN_THREADS=N   N workers instead of one per CPU the process may
//                         use (1: everything on the calling thread)
//   TABLAJOIN_MEMORY=M    the memory budget: 256M, 4G, plain bytes, or a
//                         share of the machine's memory such as 50%; by
//                         default 80% of the machine's memory or of the
//                         cgroup's limit, whichever is smaller
//   TMPDIR                where tables that pass the budget are spilled
//
// A value that cannot be read gets one line on standard error, and the
// setting keeps its default.
#ifndef TABLAJOIN_SETTINGS_H_
#define TABLAJOIN_SETTINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tablajoin {

// The smallest budget a run can work in: its buffers alone take a few MiB.
constexpr size_t kMinimumMemoryBudget = size_t{8} << 20;

struct Settings {
  bool quiet = false;
  bool times = false;
  size_t threads = 0;        // 0: the default, DefaultWorkerCount()
  size_t memory_budget = 0;  // bytes
  std::string spill_folder = "/tmp";
};

// Throws std::invalid_argument where TABLAJOIN_MEMORY is readable but below
// kMinimumMemoryBudget: no run could keep to it.
Settings ReadSettings();

// The budget's bytes as `text` gives them ("256M", "4G", "1000000",
// "50%", with K, M, G, T as powers of 1024), or 0 where it cannot be read.
// `machine` is the memory that a share is taken of.
size_t ParseMemorySize(std::string_view text, size_t machine);

// The memory the process may use: the smaller of the machine's physical
// memory and the cgroup's memory.max, where one is set.
size_t MachineMemory();

}  // namespace tablajoin

#endif  // TABLAJOIN_SETTINGS_H_
