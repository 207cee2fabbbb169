// tablajoin-csv end to end: CSV files through tablajoin and back equal the
// plain reference join, and the command line, pipes and files behave as a
// Unix tool's do.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ReferenceJoin.h"

namespace tablajoin {
namespace {

// Both paths are fixed at compile time by macros, so the tests start the built programs as
// separate processes and see only statuses, streams and files.
const std::string kCsv = TABLAJOIN_CSV_BIN;
const std::string kProgram = TABLAJOIN_BIN;

// `t` as CSV. Quoting every field with CRLF line ends puts the reading to
// work; quoting only fields with a comma, a double quote or a line break,
// with LF, is what the result must be.
std::string AsCsv(const PlainTable& t, bool quote_all) {
  std::string out;
  // Writes one record, header or row alike, so names are quoted by the same rule as values. It
  // appends to `out`, so the calls below must come in file order.
  auto row = [&](const std::vector<std::string>& fields) {
    for (size_t j = 0; j < fields.size(); ++j) {
      if (j) out += ',';
      if (!quote_all && fields[j].find_first_of(",\"\r\n") == std::string::npos) {
        out += fields[j];
        continue;
      }
      out += '"';
      // A double quote is doubled, so say "hi" becomes "say ""hi""" once the outer quotes are on.
      // The std::string around `c` gives both arms of the conditional one type.
      for (char c : fields[j]) out += c == '"' ? "\"\"" : std::string(1, c);
      out += '"';
    }
    out += quote_all ? "\r\n" : "\n";
  };
  row(t.names);
  for (const auto& r : t.rows) row(r);
  return out;
}

TEST(CsvRoundTrip, MatchesTheReferenceJoin) {
  const std::vector<std::string> names{"id", "name", "city", "n"};
  // The order matters: columns at even positions draw from the first four values, those at odd
  // positions from the last four. An even column is thus all integers unless it draws "Smith,
  // John", while odd columns get quotes, outer spaces, non-ASCII bytes and the empty value.
  const std::vector<std::string> values{
      "1", "2", "-3", "Smith, John", "say \"hi\"", " spaced ", "\xc3\xa9t\xc3\xa9", ""};
  // A fixed seed: the generator's sequence is set by the standard, so a failing round fails again
  // on the next run.
  std::mt19937 g(31);
  for (int round = 0; round < 8; ++round) {
    ScratchDir dir;
    std::vector<PlainTable> tables(3);
    std::vector<std::string> args{"to-tables"};
    for (size_t i = 0; i < tables.size(); ++i) {
      PlainTable& t = tables[i];
      for (const std::string& name : names) {
        // While no name is taken yet the draw doesn't count, so "id" goes into each table. The
        // three tables therefore share at least one column, and the other names come and go at
        // random.
        if (g() % 2 || t.names.empty()) t.names.push_back(name);
      }
      t.types.assign(t.names.size(), "");
      // The row count is drawn once, in the loop's initializer, and is 1 to 6. It must not be 0,
      // because to-tables refuses a CSV that has only a header row.
      for (size_t r = 0, rows = 1 + g() % 6; r < rows; ++r) {
        auto& row = t.rows.emplace_back();
        for (size_t j = 0; j < t.names.size(); ++j) row.push_back(values[g() % 4 + (j % 2) * 4]);
      }
      const std::string file = "t" + std::to_string(i) + ".csv";
      WriteFile(dir / file, AsCsv(t, true));
      args.push_back(file);
    }
    // The round trip: the tables printed by to-tables are saved as the join's input, and
    // from-result turns the join's output file back into CSV. File names are relative, as the
    // programs run in the scratch folder. The asserts stop at the first step that fails, so a
    // later one isn't blamed for it.
    RunResult to_tables = RunProgram(kCsv, args, dir.path());
    ASSERT_EQ(to_tables.status, 0) << to_tables.err;
    WriteFile(dir / "in.txt", to_tables.out);
    ASSERT_EQ(RunProgram(kProgram, {"in.txt", "out.txt"}, dir.path()).status, 0);
    RunResult back = RunProgram(kCsv, {"from-result", "out.txt"}, dir.path());
    ASSERT_EQ(back.status, 0) << back.err;
    // Compared byte for byte, so the order of rows and columns counts as well as their content. On
    // failure the generated input is printed, which is enough to replay the join by hand.
    EXPECT_EQ(back.out, AsCsv(PlainChain(tables), false)) << to_tables.out;
  }
}

// The worked example of the README and the manual.
TEST(CsvCommand, TheBundledExample) {
  ScratchDir dir;
  const std::string csv = std::string(EXAMPLES_DIR) + "/csv/";
  // The CSV files are named by their full paths because the program runs in the scratch folder,
  // not beside the examples.
  RunResult tables = RunProgram(
      kCsv, {"to-tables", csv + "customers.csv", csv + "orders.csv", csv + "products.csv"},
      dir.path());
  ASSERT_EQ(tables.status, 0) << tables.err;
  WriteFile(dir / "in.txt", tables.out);
  ASSERT_EQ(RunProgram(kProgram, {"in.txt", "out.txt"}, dir.path()).status, 0);
  RunResult back = RunProgram(kCsv, {"from-result", "out.txt"}, dir.path());
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.out, ReadFile(csv + "result.expected.csv"));
}

TEST(CsvCommand, PipesAndStandardInput) {
  ScratchDir dir;
  WriteFile(dir / "people.csv", "id,name\n1,Ann\n2,\"Lee, Bo\"\n");
  RunResult tables = RunProgram(kCsv, {"to-tables", "-"}, dir.path(), {}, dir / "people.csv");
  EXPECT_EQ(tables.status, 0);
  // A table read from standard input has no file name to be called after and is named stdin. The
  // width 7 is the length of the longest name, "Lee, Bo", comma and space included.
  EXPECT_EQ(tables.out, "Q(stdin)\n\nstdin(id int, name varchar(7))\n1,'Ann'\n2,'Lee, Bo'\n");
  WriteFile(dir / "in.txt", tables.out);
  ASSERT_EQ(RunProgram(kProgram, {"in.txt", "out.txt"}, dir.path()).status, 0);
  RunResult back = RunProgram(kCsv, {"from-result", "-"}, dir.path(), {}, dir / "out.txt");
  EXPECT_EQ(back.out, "id,name\n1,Ann\n2,\"Lee, Bo\"\n");
  // The output file starts with a copy of the input, so the block stdin stands in it beside the
  // result. With one table there is nothing to join it to, and both blocks give the same CSV.
  RunResult other = RunProgram(kCsv, {"from-result", "--table", "stdin", "out.txt"}, dir.path());
  EXPECT_EQ(other.out, back.out);
}

TEST(CsvCommand, StatusesAndMessages) {
  ScratchDir dir;
  WriteFile(dir / "ok.csv", "a\n1\n");
  WriteFile(dir / "bad.csv", "a\n1\n\"it's\"\n");
  const std::string usage =
      "usage: tablajoin-csv to-tables FILE.csv...\n"
      "       tablajoin-csv from-result [--table NAME] OUTPUT\n"
      "Turns CSV files into a tablajoin input, or a block of a tablajoin output into CSV;\n"
      "'-' is standard input. See 'man tablajoin-csv'.\n";
  // Status 1 goes with a wrong command line, 2 with a file that can't be opened and 3 with content
  // that is refused. The usage text goes to standard error when it answers a mistake, and to
  // standard output with status 0 when it was asked for.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, "", usage},
      {{"to-tables"}, 1, "", usage},
      {{"from-result"}, 1, "", usage},
      {{"from-result", "--table", "x"}, 1, "", usage},
      {{"convert", "ok.csv"}, 1, "", usage},
      {{"--help"}, 0, usage, ""},
      {{"to-tables", "missing.csv"},
       2,
       "",
       "tablajoin-csv: missing.csv: No such file or directory\n"},
      // Nothing is written when a later file is refused.
      {{"to-tables", "ok.csv", "bad.csv"},
       3,
       "",
       "tablajoin-csv: bad.csv:3: a value holds a ', which the notation cannot carry in a quoted "
       "value\n"},
      {{"from-result", "ok.csv"},
       3,
       "",
       "tablajoin-csv: ok.csv: no result block: this is not a tablajoin output file\n"},
  };
  for (const auto& c : cases) {
    RunResult run = RunProgram(kCsv, c.args, dir.path());
    EXPECT_EQ(run.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(run.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(run.err, c.err) << testing::PrintToString(c.args);
  }
}

TEST(CsvCommand, AFullDiskIsAWriteError) {
  ScratchDir dir;
  WriteFile(dir / "ok.csv", "a\n1\n");
  // With exec the program takes the shell's place, so the status seen is its own; the quoted "$@"
  // keeps its arguments apart. Opening /dev/full succeeds and writes to it fail, so the error can
  // only show up while writing.
  WriteFile(dir / "run.sh", "exec \"$@\" > /dev/full\n");
  RunResult run = RunProgram("/bin/sh", {"run.sh", kCsv, "to-tables", "ok.csv"}, dir.path());
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "tablajoin-csv: standard output: No space left on device\n");
}

}  // namespace
}  // namespace tablajoin
