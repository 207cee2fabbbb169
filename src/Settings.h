// The settings a user may give through the environment, read once at the
// start of a run. The command line itself takes only the two paths.
//
//   TABLAJOIN_QUIET=1     no warnings and no notes on standard error
//   TABLAJOIN_THREADS=N   N workers instead of one per CPU the process may
//                         use (1: everything on the calling thread)
//
// A value that cannot be read gets one line on standard error, and the
// setting keeps its default.
#ifndef TABLAJOIN_SETTINGS_H_
#define TABLAJOIN_SETTINGS_H_

#include <cstddef>

namespace tablajoin {

struct Settings {
  bool quiet = false;
  size_t threads = 0;  // 0: the default, DefaultWorkerCount()
};

Settings ReadSettings();

}  // namespace tablajoin

#endif  // TABLAJOIN_SETTINGS_H_
