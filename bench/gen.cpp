// tablajoin_gen WORKLOAD ROWS DIR: writes DIR/input.txt and one CSV file per
// table of the workload, for comparing tablajoin with other tools.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Workloads.h"

int main(int argc, char* argv[]) {
  std::vector<tablajoin::TablePlan> plan;
  if (argc == 4) plan = tablajoin::Workload(argv[1], std::strtoull(argv[2], nullptr, 10));
  if (plan.empty()) {
    std::fprintf(stderr,
                 "usage: tablajoin_gen WORKLOAD ROWS DIR (lookup, star, duplicates, cross, "
                 "twokeys, longtext, skewed, wide)\n");
    return 1;
  }
  try {
    tablajoin::WriteWorkload(plan, argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tablajoin_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
