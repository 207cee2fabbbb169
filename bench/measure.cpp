// tablajoin_measure COMMAND [ARG...]: runs COMMAND with standard output
// discarded and prints "SECONDS PEAK_KIB STATUS STOLEN_SECONDS" for it.
//
// Peak memory comes from wait4, which on Linux carries the high-water mark
// of the process image that called exec into the new one: measuring from
// this small program instead of from the harness keeps that floor low.
// Stolen seconds are the time a virtual machine's host kept its CPUs from
// running while the command ran (steal in /proc/stat, every CPU, in ticks
// of 10 ms; 0 where there is none): the share of a run that the machine,
// not the command, decided.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tablajoin_measure COMMAND [ARG...]\n");
    return 2;
  }
  const double stolen_before = StolenSeconds();
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(argv[1], argv + 1);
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
