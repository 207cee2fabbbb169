// tablajoin_measure [--cpus LIST] COMMAND [ARG...]: runs COMMAND with
// standard output discarded and prints "SECONDS PEAK_KIB STATUS
// STOLEN_SECONDS" for it.
//
// --cpus pins COMMAND to the CPUs of LIST ("0", "0,1" or "0-7"), set in the child
// between fork and exec. Pinning through taskset would time taskset's own
// start as well: it loads the locale's files before it execs the command,
// about 4 ms a run here, a seventh of a 30 ms run and none of the tool's.
//
// Peak memory comes from wait4, which on Linux carries the high-water mark
// of the process image that called exec into the new one: measuring from
// this small program instead of from the harness keeps that floor low.
// Stolen seconds are the time a virtual machine's host kept its CPUs from
// running while the command ran (steal in /proc/stat, every CPU, in ticks
// of 10 ms; 0 where there is none): the share of a run that the machine,
// not the command, decided.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The seconds that the host has stolen from this machine's CPUs so far.
double StolenSeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  long long user, nice, system, idle, iowait, irq, softirq, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const long ticks = sysconf(_SC_CLK_TCK);
  return stat && ticks > 0 ? static_cast<double>(steal) / static_cast<double>(ticks) : 0;
}

// A CPU number of at most four digits; -1 where `text` is not one.
long CpuNumber(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  const long n = std::stol(text);
  return n < CPU_SETSIZE ? n : -1;
}

// The CPUs of a list such as "0,1" or "0-7,12", as taskset takes it; false
// where it is not one.
bool ParseCpus(const char* list, cpu_set_t& cpus) {
  CPU_ZERO(&cpus);
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t dash = item.find('-');
    const long first = CpuNumber(item.substr(0, dash));
    const long last = dash == std::string::npos ? first : CpuNumber(item.substr(dash + 1));
    if (first < 0 || last < first) return false;
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &cpus);
  }
  return CPU_COUNT(&cpus) > 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  cpu_set_t cpus;
  const bool pinned = argc > 1 && std::strcmp(argv[1], "--cpus") == 0;
  if (pinned && (argc < 3 || !ParseCpus(argv[2], cpus))) {
    std::fprintf(stderr, "tablajoin_measure: --cpus: not a list of CPUs: %s\n",
                 argc < 3 ? "" : argv[2]);
    return 2;
  }
  char** command = argv + (pinned ? 3 : 1);
  if (!*command) {
    std::fprintf(stderr, "usage: tablajoin_measure [--cpus LIST] COMMAND [ARG...]\n");
    return 2;
  }
  const double stolen_before = StolenSeconds();
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (pinned && sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(126);
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d %.2f\n", elapsed.count(), usage.ru_maxrss, code,
              StolenSeconds() - stolen_before);
  return 0;
}
