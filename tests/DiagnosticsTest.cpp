// What the program says on standard error about the slips a user makes: the
// warnings and notes of a run that succeeds, the hints of one that fails,
// the usage line, and quiet mode. Standard output and the output file stay
// as they were for every case.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "TableBuilders.h"

namespace fs = std::filesystem;

namespace tablajoin {
namespace {

const std::string kProgram = TABLAJOIN_BIN;
const std::string kHeader = "H(a)\n\n";  // lines 1 and 2

struct DiagnosticsCase {
  const char* description;
  std::string input;
  int status;
  // The text is compared whole, so a case also fails on a message it does not list; an empty
  // string means that nothing may be said.
  std::string err;  // with "F" for the input file's name
  // These settings go to the first run only. The default lets cases without any leave the field
  // out.
  std::vector<std::string> env = {};
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DiagnosticsCase& c, std::ostream* os) { *os << c.description; }

// Turns "tablajoin: F:4:" into "tablajoin: input.txt:4:". Every "F:" is replaced, so an expected
// message must not hold one for any other reason.
std::string WithFile(std::string text) {
  // The replacement is ten characters long, so a step of 9 lands on its colon and the search goes
  // on behind the inserted name.
  for (size_t p = 0; (p = text.find("F:", p)) != std::string::npos; p += 9) {
    text.replace(p, 2, "input.txt:");
  }
  return text;
}

// The plain TEST cases further down use the same suite name without this class. That works because
// gtest registers the parameterized ones under a prefix, as in Warnings/Diagnostics, and so never
// sees two fixtures in one suite.
class Diagnostics : public testing::TestWithParam<DiagnosticsCase> {};

TEST_P(Diagnostics, OnStandardError) {
  const DiagnosticsCase& c = GetParam();
  ScratchDir dir;
  WriteFile(dir / "input.txt", c.input);
  // The file names are relative to the scratch directory the program runs in, so the messages name
  // input.txt and not a path that differs from run to run.
  RunResult run = RunProgram(kProgram, {"input.txt", "output.txt"}, dir.path(), c.env);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, WithFile(c.err));
  // Warnings change nothing in the output: the same run, quiet, writes the
  // same file.
  const std::string output = ReadFile(dir / "output.txt");
  // The case's own settings are not passed on here, so the output must also be the same with and
  // without them.
  RunResult quiet =
      RunProgram(kProgram, {"input.txt", "quiet.txt"}, dir.path(), {"TABLAJOIN_QUIET=1"});
  EXPECT_EQ(quiet.status, c.status);
  EXPECT_EQ(ReadFile(dir / "quiet.txt"), output);
}

// The text lacks the program's name and the line number, which each case puts in front. As this is
// a plain pointer, the cases wrap it in std::string where it would otherwise be added to a
// literal, which does not compile.
const char* kExtra =
    "warning: row has more values than its table has columns; the rest of the line is ignored\n";

INSTANTIATE_TEST_SUITE_P(
    Warnings, Diagnostics,
    testing::Values(
        DiagnosticsCase{"ExtraValuesFirstThenHowManyMore",
                        kHeader + "T(a int)\n1,2\n3\n4,5,6\n7,\n", 0,
                        "tablajoin: F:4: " + std::string(kExtra) +
                            "tablajoin: input.txt: warning: 2 more like line 4 in table 'T'\n"},
        DiagnosticsCase{"ExtraTextAfterTheLastQuotedValue", kHeader + "T(a text)\n'x'junk\n", 0,
                        "tablajoin: F:4: " + std::string(kExtra)},
        DiagnosticsCase{"BlankBeforeAQuotedValue",
                        kHeader + "T(id int, name text)\n1, 'Ana'\n2, plain\n", 0,
                        "tablajoin: F:4: warning: a value begins with a blank and holds a quote, "
                        "so it is read bare, blank and quotes included (a quoted value follows "
                        "its ',' directly)\n"},
        DiagnosticsCase{"TableWithNoRowsSwallowsTheNext", kHeader + "A(a text)\n\nB(b int)\n1\n", 0,
                        "tablajoin: F:5: warning: row of 'A' reads like a definition line: the "
                        "line after a definition line is a row even when empty, so 'A' goes on\n"},
        DiagnosticsCase{"SecondHeaderLineNotEmpty", "H(a)\nnot empty\nT(a int)\n1\n", 0,
                        "tablajoin: F:2: warning: the line after the header is skipped, yet it "
                        "is not empty (is the header line missing?)\n"},
        DiagnosticsCase{"MissingCommaInADefinition",
                        kHeader + "T(cid int cname varchar(20), x int, y a b)\n1,2,3\n", 0,
                        "tablajoin: F:3: warning: column 'cid' has the type word 'int cname "
                        "varchar(20)', which holds a blank (a ',' missing?)\n"
                        "tablajoin: input.txt: warning: 1 more like line 3 in table 'T'\n"},
        DiagnosticsCase{"EachTableCountsApart", kHeader + "A(k int)\n1,1\n1,1\n\nB(k int)\n1,1\n",
                        0,
                        "tablajoin: F:4: " + std::string(kExtra) +
                            "tablajoin: input.txt: warning: 1 more like line 4 in table 'A'\n" +
                            "tablajoin: F:8: " + kExtra},
        DiagnosticsCase{
            "QuietSaysNothing", kHeader + "T(a int)\n1,2\n", 0, "", {"TABLAJOIN_QUIET=1"}},
        DiagnosticsCase{"AQuietValueThatCannotBeRead",
                        kHeader + "T(a int)\n1,2\n",
                        0,
                        "tablajoin: TABLAJOIN_QUIET: expected 0 or 1, not 'yes'; ignored\n"
                        "tablajoin: F:4: " +
                            std::string(kExtra),
                        {"TABLAJOIN_QUIET=yes"}},
        DiagnosticsCase{"AThreadsValueThatCannotBeRead",
                        kHeader + "T(a int)\n1\n",
                        0,
                        "tablajoin: TABLAJOIN_THREADS: expected a whole number from 1 to 4096, "
                        "not '0'; ignored\n",
                        {"TABLAJOIN_THREADS=0"}},
        DiagnosticsCase{"ATimesValueThatCannotBeRead",
                        kHeader + "T(a int)\n1\n",
                        0,
                        "tablajoin: TABLAJOIN_TIMES: expected 0 or 1, not 'yes'; ignored\n",
                        {"TABLAJOIN_TIMES=yes"}}),
    ByDescription<DiagnosticsCase>);

// Tables are joined one after another, and a note names the newly joined table first. A cross
// product is noted at 2 x 2 rows but not at 1 x 2. Where no rows agree, all shared columns are
// listed, even if only one differs: k is 1 on both sides, and only name tells 'x' from 'y'. That
// case has a third table too, yet expects no second note once the join is empty.
INSTANTIATE_TEST_SUITE_P(
    Notes, Diagnostics,
    testing::Values(
        DiagnosticsCase{"NoSharedColumn", kHeader + "A(a int)\n1\n2\n\nB(b int)\n1\n2\n\n", 0,
                        "tablajoin: note: 'B' (2 rows) and 'A' (2 rows) share no column: joined "
                        "as a cross product of 4 rows\n"},
        DiagnosticsCase{"ACrossProductWithOneRowIsNoSurprise",
                        kHeader + "A(a int)\n1\n\nB(b int)\n1\n2\n", 0, ""},
        DiagnosticsCase{"SharedColumnButNoRowsAgree",
                        kHeader + "A(k int, name text)\n1,'x'\n\nB(k int, name text)\n1,'y'\n\n"
                                  "C(k int)\n1\n",
                        0,
                        "tablajoin: note: 'B' (1 row) and 'A' (1 row) share 'k', 'name', but no "
                        "rows agree on them: no rows\n"},
        DiagnosticsCase{"LaterStepsNameTheTablesBefore",
                        kHeader + "A(k int)\n1\n\nB(k int)\n1\n\nC(k int)\n2\n", 0,
                        "tablajoin: note: 'C' (1 row) and the join of 'A' and 'B' (1 row) share "
                        "'k', but no rows agree on it: no rows\n"}),
    ByDescription<DiagnosticsCase>);

INSTANTIATE_TEST_SUITE_P(
    Hints, Diagnostics,
    testing::Values(
        DiagnosticsCase{"EmptyLineInsideATable", kHeader + "T(a int, b int)\n1,2\n\n3,4\n", 3,
                        "tablajoin: F:6: definition line has no '(' (an empty line ends a "
                        "table)\n"},
        DiagnosticsCase{"MissingHeader", "A(a int)\n1\n2\n\nB(b int)\n2\n", 3,
                        "tablajoin: F:3: definition line has no '(' (the first two lines are "
                        "the header: is the header line missing?)\n"},
        DiagnosticsCase{"NoEmptyLineBetweenTables", kHeader + "A(a int, b int)\n1,2\nB(c int)\n3\n",
                        3,
                        "tablajoin: F:5: row has fewer values than its table has columns (a "
                        "table ends only at an empty line)\n"},
        DiagnosticsCase{"ABrokenFirstDefinitionHasNoHint", kHeader + "T a int\n1\n", 3,
                        "tablajoin: F:3: definition line has no '('\n"}),
    ByDescription<DiagnosticsCase>);

// Whether `text` is the line "tablajoin: times: STAGE N.NNN s (CPU N.NNN
// s), ..., in all N.NNN s (CPU N.NNN s)" for `stages`, in order; or empty
// where there are none.
bool IsTimesLine(const std::string& text, const std::vector<std::string>& stages) {
  if (stages.empty()) return text.empty();
  // The position is shared by the helpers below, each of which moves it past what it has matched.
  // A failed match may leave it halfway, which does no harm because the whole check then ends with
  // false.
  size_t at = 0;
  auto take = [&](const std::string& word) {
    // The position only moves over matched text, so it never passes the end, where compare would
    // throw.
    if (text.compare(at, word.size(), word) != 0) return false;
    at += word.size();
    return true;
  };
  auto digit = [&] {
    // Looks without moving on. The cast matters because isdigit is undefined for negative values,
    // which a plain char can hold.
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
  };
  auto seconds = [&] {
    if (!digit()) return false;
    while (digit()) ++at;
    if (!take(".")) return false;
    // Exactly three decimals: 0.012 s passes, while a fourth digit fails at the " s" that has to
    // follow.
    for (int i = 0; i < 3; ++i, ++at) {
      if (!digit()) return false;
    }
    return take(" s");
  };
  auto times = [&] { return seconds() && take(" (CPU ") && seconds() && take(")"); };
  if (!take("tablajoin: times:")) return false;
  // Each stage takes a comma after it, the last one included, since "in all" still follows. A
  // stage that is missing, extra or out of order fails here or at the next word.
  for (const std::string& stage : stages) {
    if (!take(" " + stage + " ") || !times() || !take(",")) return false;
  }
  return take(" in all ") && times() && take("\n") && at == text.size();
}

// TABLAJOIN_TIMES=1: one line after the rest, naming the stages the run
// went through, and the same output as without it; a run that fails says
// only what failed.
TEST(Diagnostics, TimesOfTheStagesOnRequest) {
  // The rows come to 6,390 bytes per table, so the input is small and it is the 1500 x 1500 rows
  // of the join that exceed the memory setting.
  std::string rows;
  for (int r = 0; r < 1500; ++r) rows += std::to_string(r) + "\n";
  struct Case {
    const char* description;
    std::string input;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> stages;  // none: no line
  } cases[] = {
      {"InMemory",
       kHeader + "A(k int)\n1\n\nB(k int)\n1\n",
       {},
       0,
       {"reading", "joining", "writing"}},
      // A cross product of 2,250,000 rows passes the budget.
      {"JoinGivenUpAtTheBudget",
       kHeader + "A(a int)\n" + rows + "\nB(b int)\n" + rows,
       {"TABLAJOIN_MEMORY=8M"},
       0,
       {"reading", "joining and writing on disk"}},
      {"QuietKeepsIt",
       kHeader + "T(a int)\n1,2\n",
       {"TABLAJOIN_QUIET=1"},
       0,
       {"reading", "joining", "writing"}},
      {"FailedRun", kHeader + "T(a int)\n'open\n", {}, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ScratchDir dir;
    WriteFile(dir / "input.txt", c.input);
    std::vector<std::string> env = c.env;
    // The run without times comes first: its messages are what the timed run must begin with, and
    // its output is what the timed run must write.
    const RunResult plain = RunProgram(kProgram, {"input.txt", "plain.txt"}, dir.path(), env);
    env.push_back("TABLAJOIN_TIMES=1");
    const RunResult timed = RunProgram(kProgram, {"input.txt", "timed.txt"}, dir.path(), env);
    EXPECT_EQ(timed.status, c.status);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both files, one pair of which
    // holds over two million rows.
    EXPECT_TRUE(ReadFile(dir / "timed.txt") == ReadFile(dir / "plain.txt"));
    // This has to stop the test, because the substr below throws if the timed run said less than
    // the plain one.
    ASSERT_EQ(timed.err.substr(0, plain.err.size()), plain.err);
    const std::string times = timed.err.substr(plain.err.size());
    EXPECT_TRUE(IsTimesLine(times, c.stages)) << times;
  }
}

// The bundled examples are what a well-formed input looks like.
TEST(Diagnostics, NoWarningOnTheExamples) {
  // The program runs in a scratch directory, so this path has to be absolute for it to find the
  // examples.
  for (const auto& e : fs::directory_iterator(EXAMPLES_DIR)) {
    if (e.path().extension() != ".txt") continue;
    ScratchDir dir;
    RunResult run = RunProgram(kProgram, {e.path().string(), "output.txt"}, dir.path());
    // Only warnings are ruled out; an example may still draw a note, say on a cross product.
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << e.path() << ": " << run.err;
  }
}

TEST(Diagnostics, UsageLineWhereverStatusOneIsGiven) {
  // The vector type is spelled out in each element because the loop cannot deduce a type from bare
  // nested braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"--version"}}) {
    ScratchDir dir;
    RunResult run = RunProgram(kProgram, args, dir.path());
    EXPECT_EQ(run.status, 1);
    // This message goes to standard output and has no line feed at its end, while the usage text
    // goes to standard error. A single argument gets the same answer as none, even if it looks
    // like an option.
    EXPECT_EQ(run.out, "Hianyzo parameter vagy nulla hosszu blokk.");
    EXPECT_EQ(run.err,
              "usage: tablajoin INPUT OUTPUT\n"
              "Copies INPUT to OUTPUT and appends the join of its tables; see 'man tablajoin'.\n");
  }
}

}  // namespace
}  // namespace tablajoin
