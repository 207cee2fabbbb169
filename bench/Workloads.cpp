/*
 * Builds deterministic tables for eight join shapes and turns them into text. Workload maps a name
 * to a builder, which fixes the row counts from n and stores a lambda per table; AsInput and
 * WriteWorkload then call that lambda with i rising from 0, so values depend on i and the sizes
 * but on no earlier row. Both produce the same input text, AsInput in one string and WriteWorkload
 * in pieces through FlushBuffer, beside a CSV file per table. Sizes used as a divisor go through
 * AtLeastOne, or are n itself, which is above zero whenever a row is asked for.
 */
#include "Workloads.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace tablajoin {

namespace {

std::string Num(size_t i) { return std::to_string(i); }

size_t AtLeastOne(size_t n) { return n == 0 ? 1 : n; }

// A fixed permutation of 0..n-1 spread over the range, so that joined rows
// do not come in the same order on both sides.
size_t Scatter(size_t i, size_t n) { return (i * 2654435761u) % n; }

std::vector<TablePlan> Lookup(size_t n) {
  size_t categories = AtLeastOne(n / 1000);
  return {
      {"fact",
       {{"id", "int"}, {"name", "text"}, {"cat", "int"}},
       n,
       [=](size_t i, auto& v) {
         // Scatter makes the names unique but unordered: at n = 1000 the first three rows get
         // name0, name761 and name522.
         v = {Num(i), "name" + Num(Scatter(i, n)), Num(i % categories)};
       }},
      {"dim",
       {{"cat", "int"}, {"label", "text"}},
       categories,
       [](size_t i, auto& v) {
         v = {Num(i), "category " + Num(i)};
       }},
  };
}

std::vector<TablePlan> Star(size_t n) {
  size_t customers = AtLeastOne(n / 10), products = AtLeastOne(n / 50),
         cities = AtLeastOne(n / 500);
  return {
      {"orders",
       {{"order_id", "int"}, {"customer_id", "int"}, {"product_id", "int"}, {"qty", "int"}},
       n,
       [=](size_t i, auto& v) {
         // Both foreign keys are reduced modulo the size of their table, so an order finds exactly
         // one customer and one product. The factor 7 and offset 3 keep the product from following
         // the same sequence as the customer.
         v = {Num(i), Num(Scatter(i, customers)), Num(Scatter(i * 7 + 3, products)),
              Num(1 + i % 9)};
       }},
      {"customers",
       {{"customer_id", "int"}, {"city_id", "int"}, {"cname", "varchar(40)"}},
       customers,
       [=](size_t i, auto& v) {
         v = {Num(i), Num(i % cities), "customer " + Num(i)};
       }},
      {"products",
       {{"product_id", "int"}, {"pname", "varchar(40)"}, {"price", "int"}},
       products,
       [](size_t i, auto& v) {
         v = {Num(i), "product " + Num(i), Num(100 + i % 900)};
       }},
      {"cities",
       {{"city_id", "int"}, {"city", "text"}},
       cities,
       [](size_t i, auto& v) {
         v = {Num(i), "city " + Num(i)};
       }},
  };
}

std::vector<TablePlan> Duplicates(size_t n) {
  size_t distinct = AtLeastOne(n / 10);
  return {
      {"events",
       {{"id", "int"}, {"g", "int"}, {"v", "text"}},
       n,
       [=](size_t i, auto& v) {
         // Only j enters the row. With n = 1000 distinct is 100, so rows 1, 101, 201 and so on up
         // to 901 all come out as 61, 61, value 61.
         size_t j = Scatter(i, distinct);
         v = {Num(j), Num(j % 100), "value " + Num(j)};
       }},
      {"grp",
       {{"g", "int"}, {"label", "text"}},
       100,
       [](size_t i, auto& v) {
         v = {Num(i), "group " + Num(i)};
       }},
  };
}

std::vector<TablePlan> Cross(size_t n) {
  // Rounding comes before the cast, which would cut 31.6 down to 31. The result is the row count
  // of each side, so that the pairs number about n.
  auto side = AtLeastOne(static_cast<size_t>(std::llround(std::sqrt(static_cast<double>(n)))));
  return {
      {"lhs",
       {{"x", "int"}, {"xs", "text"}},
       side,
       [](size_t i, auto& v) {
         v = {Num(i), "x" + Num(i)};
       }},
      {"rhs",
       {{"y", "int"}, {"ys", "text"}},
       side,
       [](size_t i, auto& v) {
         v = {Num(i), "y" + Num(i)};
       }},
  };
}

std::vector<TablePlan> TwoKeys(size_t n) {
  // Both tables draw the same set of keys, but b walks it backwards: at n = 2500 the first row of
  // a has j = 0 and that of b has j = 1739, split into k1 = 739 and k2 = 1. The subtraction n - 1
  // - i cannot wrap, as i stays below n.
  auto key = [n](size_t i, auto& v, const char* prefix) {
    size_t j = Scatter(i, n);
    v = {Num(j % 1000), Num(j / 1000), prefix + Num(j)};
  };
  return {
      {"a",
       {{"k1", "int"}, {"k2", "int"}, {"va", "text"}},
       n,
       [=](size_t i, auto& v) { key(i, v, "a"); }},
      {"b",
       {{"k1", "int"}, {"k2", "int"}, {"vb", "text"}},
       n,
       [=](size_t i, auto& v) { key(n - 1 - i, v, "b"); }},
  };
}

// Words of a text column: 5 to 14 of them, 30 to 90 bytes, drawn from row i.
std::string Words(size_t i) {
  static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                       "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
  std::string text;
  const size_t count = 5 + Scatter(i, 10);
  for (size_t w = 0; w < count; ++w) {
    if (w) text += ' ';
    // The 12 must match the length of kWords. Row 3 has 8 words and starts at index 9, so it reads
    // kappa, lambda, mu and then alpha to epsilon. Texts recur after a while, so it is the id
    // column that keeps the rows of notes distinct.
    text += kWords[Scatter(i * 31 + w, 12)];
  }
  return text;
}

std::vector<TablePlan> LongText(size_t n) {
  size_t categories = AtLeastOne(n / 1000);
  return {
      {"notes",
       {{"id", "int"}, {"cat", "int"}, {"body", "text"}},
       n,
       [=](size_t i, auto& v) {
         v = {Num(i), Num(Scatter(i, categories)), Words(i)};
       }},
      {"topics",
       {{"cat", "int"}, {"topic", "text"}},
       categories,
       [](size_t i, auto& v) {
         v = {Num(i), Words(i + 7)};
       }},
  };
}

// Keys by a Zipf-like law, most rows on a few keys, joined with ten rows
// per key: ten result rows per row.
std::vector<TablePlan> Skewed(size_t n) {
  // At n = 100000 there are 1000 keys and 10000 tags, and as each event meets ten tags, the join
  // has a million rows.
  const size_t keys = AtLeastOne(n / 100);
  return {
      {"events",
       {{"id", "int"}, {"k", "int"}},
       n,
       [=](size_t i, auto& v) {
         const double u = static_cast<double>(Scatter(i, n)) / static_cast<double>(n);
         // This is keys to the power u, with u from 0 up to but not including 1, so small keys
         // cover the widest stretch of u. With 1000 keys, k is 1 for u below about 0.1, which puts
         // a tenth of the events on key 0.
         const auto k = static_cast<size_t>(std::exp(u * std::log(static_cast<double>(keys))));
         // k is at least 1, so the subtraction cannot wrap; min keeps rounding in exp and log from
         // passing the last key.
         v = {Num(i), Num(std::min(keys, k) - 1)};
       }},
      {"tags",
       {{"k", "int"}, {"tag", "text"}},
       keys * 10,
       [](size_t i, auto& v) {
         // Integer division gives tags 0 to 9 key 0, tags 10 to 19 key 1, and so on.
         v = {Num(i / 10), "tag " + Num(i)};
       }},
  };
}

// Sixteen columns a side, fifteen of them text, joined on one key.
std::vector<TablePlan> Wide(size_t n) {
  const size_t keys = AtLeastOne(n / 100);
  // The prefix goes into the column names, a1 to a15 against b1 to b15, which leaves k as the only
  // name the two sides share.
  auto side = [](const char* prefix, size_t rows, size_t keys_of, size_t seed) {
    TablePlan plan{prefix, {{"k", "int"}}, rows, nullptr};
    for (int c = 1; c < 16; ++c) plan.columns.push_back({prefix + Num(c), "text"});
    plan.row = [=](size_t i, std::vector<std::string>& v) {
      // Assigning first cuts the reused vector back to one value; without it the pushes below
      // would pile up from row to row. The argument of Scatter there peaks at rows * 16 + 6 with
      // seed 7, still under its modulus, so no two cells share an argument.
      v = {Num(Scatter(i, keys_of))};
      // Every value distinct, so every row is: none is dropped as a copy.
      for (size_t c = 1; c < 16; ++c)
        v.push_back("v" + Num(Scatter(i * 16 + c + seed, rows * 16 + 16)));
    };
    return plan;
  };
  // Side b has as many rows as keys and so holds each key once, while a repeats them: at n =
  // 100000, 100 rows of a meet each of 1000 rows of b.
  return {side("a", n, keys, 0), side("b", keys, keys, 7)};
}

void AppendDefinition(std::string& out, const TablePlan& t) {
  out += t.name + "(";
  for (size_t j = 0; j < t.columns.size(); ++j) {
    if (j) out += ", ";
    out.append(t.columns[j].first).append(" ").append(t.columns[j].second);
  }
  out += ")\n";
}

void AppendRow(std::string& out, const TablePlan& t, const std::vector<std::string>& v,
               bool as_input) {
  // Walks the values but looks up types by the same index, so a row must not have more values than
  // the table has columns.
  for (size_t j = 0; j < v.size(); ++j) {
    if (j) out += ',';
    bool quoted = as_input && t.columns[j].second != "int";
    if (quoted) out += '\'';
    out += v[j];
    if (quoted) out += '\'';
  }
  out += '\n';
}

void FlushBuffer(std::FILE* f, std::string& buffer, bool needed) {
  if (!needed && buffer.size() < (1 << 20)) return;
  // A short count, as on a full disk, ends the run with an exception. An empty buffer passes,
  // since zero bytes asked for and zero written are equal.
  if (std::fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size()) {
    throw std::runtime_error("cannot write workload");
  }
  buffer.clear();
}

std::FILE* OpenForWriting(const std::string& path) {
  // Binary mode keeps line ends as a single \n on any platform, and an existing file is emptied.
  // The directory must already exist, and the caller closes the file.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  return f;
}

}  // namespace

const std::vector<std::string>& Workloads() {
  static const std::vector<std::string> names{"lookup",  "star",     "duplicates", "cross",
                                              "twokeys", "longtext", "skewed",     "wide"};
  return names;
}

std::vector<TablePlan> Workload(const std::string& name, size_t n) {
  if (name == "lookup") return Lookup(n);
  if (name == "star") return Star(n);
  if (name == "duplicates") return Duplicates(n);
  if (name == "cross") return Cross(n);
  if (name == "twokeys") return TwoKeys(n);
  if (name == "longtext") return LongText(n);
  if (name == "skewed") return Skewed(n);
  if (name == "wide") return Wide(n);
  // The generator's main reads an empty plan as a wrong name and prints its usage, so a builder
  // must return at least one table.
  return {};
}

std::string AsInput(const std::vector<TablePlan>& plan) {
  std::string out = "Q(benchmark)\n\n";
  std::vector<std::string> v;
  for (const TablePlan& t : plan) {
    AppendDefinition(out, t);
    for (size_t i = 0; i < t.rows; ++i) {
      t.row(i, v);
      AppendRow(out, t, v, true);
    }
    out += '\n';
  }
  return out;
}

void WriteWorkload(const std::vector<TablePlan>& plan, const std::string& dir) {
  std::FILE* names = OpenForWriting(dir + "/tables");
  for (const TablePlan& t : plan) std::fprintf(names, "%s\n", t.name.c_str());
  std::fclose(names);
  std::FILE* input_file = OpenForWriting(dir + "/input.txt");
  // The two buffers live differently: input runs on across all tables, while csv is flushed and
  // emptied at the end of each.
  std::string input = "Q(benchmark)\n\n", csv;
  std::vector<std::string> v;
  for (const TablePlan& t : plan) {
    std::FILE* f = OpenForWriting(dir + "/" + t.name + ".csv");
    for (size_t j = 0; j < t.columns.size(); ++j) {
      if (j) csv += ',';
      csv += t.columns[j].first;
    }
    csv += '\n';
    AppendDefinition(input, t);
    for (size_t i = 0; i < t.rows; ++i) {
      t.row(i, v);
      AppendRow(input, t, v, true);
      AppendRow(csv, t, v, false);
      // Checked after each row, so a buffer holds little more than 1 MiB however many rows the
      // table has.
      FlushBuffer(input_file, input, false);
      FlushBuffer(f, csv, false);
    }
    input += '\n';
    FlushBuffer(f, csv, true);
    std::fclose(f);
  }
  // The text after the last full buffer, including the closing blank line, reaches input.txt only
  // here.
  FlushBuffer(input_file, input, true);
  std::fclose(input_file);
}

}  // namespace tablajoin
