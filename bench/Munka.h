// Benchmark workloads: the same tables as tablajoin input and as CSV files.
//
// A workload is a list of table plans in join order; each plan yields its
// rows one at a time, so inputs of tens of millions of rows are written
// without being held in memory.
#ifndef TABLAJOIN_BENCH_MUNKA_H_
#define TABLAJOIN_BENCH_MUNKA_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct TablaTerv {
  std::string nev;
  std::vector<std::pair<std::string, std::string>> oszlopok;  // name, type word
  size_t sorok;
  // Fills the values of row i, one per column, without quotes.
  std::function<void(size_t i, std::vector<std::string>& ertekek)> sor;
};

// lookup, star, duplicates, cross or twokeys at about `n` rows; empty for an
// unknown name.
std::vector<TablaTerv> Munka(const std::string& nev, size_t n);
const std::vector<std::string>& Munkak();

// The workload as one tablajoin input.
std::string Jelolessel(const std::vector<TablaTerv>& terv);
// The workload's tables as DIR/NAME.csv with a header line, their names in
// join order as DIR/tables, and its input as DIR/input.txt.
void Kiir(const std::vector<TablaTerv>& terv, const std::string& mappa);

#endif  // TABLAJOIN_BENCH_MUNKA_H_
