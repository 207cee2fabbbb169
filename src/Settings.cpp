#include "Settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tablajoin {
namespace {

// The variable's value; empty when it is unset.
std::string_view Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void Unreadable(const char* name, std::string_view value, const char* expected) {
  std::fprintf(stderr, "tablajoin: %s: expected %s, not '%.*s'; ignored\n", name, expected,
               static_cast<int>(value.size()), value.data());
}

}  // namespace

Settings ReadSettings() {
  Settings settings;
  const std::string_view quiet = Variable("TABLAJOIN_QUIET");
  if (quiet == "1") {
    settings.quiet = true;
  } else if (!quiet.empty() && quiet != "0") {
    Unreadable("TABLAJOIN_QUIET", quiet, "0 or 1");
  }
  const std::string_view threads = Variable("TABLAJOIN_THREADS");
  if (!threads.empty()) {
    size_t n = 0;
    const auto [end, error] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    if (error == std::errc() && end == threads.data() + threads.size() && n > 0 && n <= 4096) {
      settings.threads = n;
    } else {
      Unreadable("TABLAJOIN_THREADS", threads, "a whole number from 1 to 4096");
    }
  }
  return settings;
}

}  // namespace tablajoin
