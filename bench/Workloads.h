// Benchmark workloads: the same tables as tablajoin input and as CSV files.
//
// A workload is a list of table plans in join order; each plan yields its
// rows one at a time, so inputs of tens of millions of rows are written
// without being held in memory.
#ifndef TABLAJOIN_BENCH_WORKLOADS_H_
#define TABLAJOIN_BENCH_WORKLOADS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tablajoin {

struct TablePlan {
  std::string name;
  std::vector<std::pair<std::string, std::string>> columns;  // name, type word
  size_t rows;
  // Fills the values of row i, one per column, without quotes.
  std::function<void(size_t i, std::vector<std::string>& values)> row;
};

// lookup, star, duplicates, cross, twokeys, longtext, skewed or wide at about `n` rows; empty for
// an unknown name.
std::vector<TablePlan> Workload(const std::string& name, size_t n);
const std::vector<std::string>& Workloads();

// The workload as one tablajoin input.
std::string AsInput(const std::vector<TablePlan>& plan);
// The workload's tables as DIR/NAME.csv with a header line, their names in
// join order as DIR/tables, and its input as DIR/input.txt.
void WriteWorkload(const std::vector<TablePlan>& plan, const std::string& dir);

}  // namespace tablajoin

#endif  // TABLAJOIN_BENCH_WORKLOADS_H_
