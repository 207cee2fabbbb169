/*
 * Fills a Settings from environment variables, keeping the default where one is unset. A value
 * that cannot be read is reported on stderr and ignored, but a readable memory size below
 * kMinimumMemoryBudget throws std::invalid_argument out of ReadSettings. Both the default budget
 * and a percentage are taken from MachineMemory, the smaller of physical memory and the cgroup
 * limit.
 */
#include "Settings.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tablajoin {
namespace {

// The variable's value; empty when it is unset.
std::string_view Variable(const char* name) {
  // The view points into the environment itself, so it holds only until the variable is changed.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The precision in %.*s bounds the print, as a string_view need not end in a null byte.
void Unreadable(const char* name, std::string_view value, const char* expected) {
  std::fprintf(stderr, "tablajoin: %s: expected %s, not '%.*s'; ignored\n", name, expected,
               static_cast<int>(value.size()), value.data());
}

// A switch: "1" on, "0" or unset off.
bool ReadSwitch(const char* name) {
  const std::string_view value = Variable(name);
  if (value == "1") return true;
  if (!value.empty() && value != "0") Unreadable(name, value, "0 or 1");
  return false;
}

// Returns 0 for no known limit: the file is absent, says "max", or holds a number stoull rejects.
size_t CgroupMemoryLimit() {
  std::ifstream file("/sys/fs/cgroup/memory.max");
  std::string limit;
  if (!(file >> limit) || limit == "max") return 0;
  try {
    return std::stoull(limit);
  } catch (const std::exception&) {
    return 0;
  }
}

void ReadMemoryBudget(Settings& settings) {
  const size_t machine = MachineMemory();
  // The default stands unless a usable size replaces it below. Dividing first avoids overflow at
  // the cost of a few bytes: 1003 gives 800.
  settings.memory_budget = machine / 10 * 8;
  const std::string_view memory = Variable("TABLAJOIN_MEMORY");
  if (memory.empty()) return;
  const size_t bytes = ParseMemorySize(memory, machine);
  if (bytes == 0) {
    Unreadable("TABLAJOIN_MEMORY", memory, "a size such as 256M, 4G or 50%");
  } else if (bytes < kMinimumMemoryBudget) {
    throw std::invalid_argument("TABLAJOIN_MEMORY: " + std::string(memory) +
                                " is too small to work in; give at least " +
                                std::to_string(kMinimumMemoryBudget >> 20) + "M");
  } else {
    settings.memory_budget = bytes;
  }
}

}  // namespace

size_t MachineMemory() {
  // sysconf returns -1 on failure, so both signs are checked before the cast could make a huge
  // size of it.
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  size_t machine = pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * page_size : 0;
  const size_t cgroup = CgroupMemoryLimit();
  // The limit can only lower the figure: 8 GiB of memory under a 2 GiB limit counts as 2 GiB. With
  // neither known, 4 GiB is assumed.
  if (cgroup && (machine == 0 || cgroup < machine)) machine = cgroup;
  return machine ? machine : size_t{1} << 32;
}

// Returns 0 for text it cannot use, so "0" itself counts as unreadable too. The unit must be all
// that follows the digits: "4G" is read, "4GB" is not.
size_t ParseMemorySize(std::string_view text, size_t machine) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, n);
  if (error != std::errc() || rest == text.data()) return 0;
  const std::string_view unit(rest, static_cast<size_t>(end - rest));
  if (unit == "%") return n > 0 && n <= 100 ? machine / 100 * n : 0;
  int shift = 0;
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M" || unit == "m")
    shift = 20;
  else if (unit == "G" || unit == "g")
    shift = 30;
  else if (unit == "T" || unit == "t")
    shift = 40;
  else if (!unit.empty())
    return 0;
  // Tests before shifting, since high bits would be lost silently: with a 64-bit size_t, 16777215T
  // fits and 16777216T returns 0.
  if (n > (SIZE_MAX >> shift)) return 0;
  return static_cast<size_t>(n << shift);
}

Settings ReadSettings() {
  Settings settings;
  settings.quiet = ReadSwitch("TABLAJOIN_QUIET");
  settings.times = ReadSwitch("TABLAJOIN_TIMES");
  const std::string_view threads = Variable("TABLAJOIN_THREADS");
  if (!threads.empty()) {
    size_t n = 0;
    const auto [end, error] = std::from_chars(threads.data(), threads.data() + threads.size(), n);
    // Parsing must reach the end of the text, or "8x" would pass as 8.
    if (error == std::errc() && end == threads.data() + threads.size() && n > 0 && n <= 4096) {
      settings.threads = n;
    } else {
      Unreadable("TABLAJOIN_THREADS", threads, "a whole number from 1 to 4096");
    }
  }
  ReadMemoryBudget(settings);
  const std::string_view folder = Variable("TMPDIR");
  if (!folder.empty()) settings.spill_folder = folder;
  return settings;
}

}  // namespace tablajoin
