// The settings a user may give through the environment, read once at the
// start of a run. The command line itself takes only the two paths.
//
//   TABLAJOIN_QUIET=1   no warnings and no notes on standard error
//
// A value that cannot be read gets one line on standard error, and the
// setting keeps its default.
#ifndef TABLAJOIN_SETTINGS_H_
#define TABLAJOIN_SETTINGS_H_

namespace tablajoin {

struct Settings {
  bool quiet = false;
};

Settings ReadSettings();

}  // namespace tablajoin

#endif  // TABLAJOIN_SETTINGS_H_
