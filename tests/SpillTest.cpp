// Runs past the memory budget, end to end: the same bytes as in memory,
// spill files that no one else can read and that nothing outlives, and
// spill space that runs out reported as such.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRun.h"
#include "ReferenceJoin.h"

namespace tablajoin {
namespace {

const std::string kProgram = TABLAJOIN_BIN;

// A chain of three tables with repeated rows whose first table alone takes
// more than half of an 8 MiB budget in memory.
const std::string& Input() {
  static const std::string made = [] {
    PlainTable t0{{"k", "a", "v"}, {"int", "text", "text"}, {}},
        t1{{"k", "j", "b"}, {"int", "int", "text"}, {}}, t2{{"j", "c"}, {"int", "varchar(9)"}, {}};
    std::mt19937 g(7);
    auto number = [&](unsigned n) { return std::to_string(g() % n); };
    for (int r = 0; r < 150000; ++r) {
      t0.rows.push_back({number(30000), number(3), "a value of thirty bytes, " + number(9999)});
    }
    for (int r = 0; r < 40000; ++r) t1.rows.push_back({number(30000), number(20000), number(2)});
    for (int r = 0; r < 30000; ++r) t2.rows.push_back({number(20000), "c" + number(1000)});
    return "H(a)\n\n" + PlainBlock(t0, "T0") + "\n" + PlainBlock(t1, "T1") + "\n" +
           PlainBlock(t2, "T2");
  }();
  return made;
}

struct SpillRun {
  RunResult run;
  std::string output;
};

SpillRun RunOnInput(const ScratchDir& m, const std::vector<std::string>& env) {
  WriteFile(m / "in.txt", Input());
  SpillRun r{RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(), env), ""};
  r.output = ReadFile(m / "out.txt");
  return r;
}

// The memory budget changes where the tables are, never the bytes: the
// output is the one the run in memory gives, which the join tests hold to
// the plain reference.
class Budget : public testing::TestWithParam<const char*> {};

TEST_P(Budget, GivesTheSameBytes) {
  ScratchDir m;
  const SpillRun in_memory = RunOnInput(m, {});
  ASSERT_EQ(in_memory.run.status, 0) << in_memory.run.err;
  std::filesystem::create_directory(m / "spill");
  const SpillRun r =
      RunOnInput(m, {"TABLAJOIN_MEMORY=8M", std::string("TABLAJOIN_THREADS=") + GetParam(),
                     "TMPDIR=" + (m / "spill").string()});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  EXPECT_TRUE(r.output == in_memory.output);
  EXPECT_GT(r.output.size(), Input().size() + 1000);
  EXPECT_TRUE(std::filesystem::is_empty(m / "spill"));
}

INSTANTIATE_TEST_SUITE_P(Workers, Budget, testing::Values("1", "3"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           return std::string("Threads") + i.param;
                         });

// Tables that fit, and a join that would not: the attempt in memory stops
// at the budget, and the join is done on disk instead, to the same bytes.
TEST(Budget, JoinPastTheBudgetGoesToDisk) {
  ScratchDir m;
  std::string rows;
  for (int r = 0; r < 1500; ++r) rows += std::to_string(r) + "\n";
  WriteFile(m / "in.txt", "H(a)\n\nA(a int)\n" + rows + "\nB(b int)\n" + rows);
  const RunResult in_memory =
      RunProgram(kProgram, {"in.txt", "expected.txt"}, m.path(), {"TABLAJOIN_QUIET=1"});
  ASSERT_EQ(in_memory.status, 0) << in_memory.err;
  const std::string missing = "TMPDIR=" + (m / "missing").string();
  EXPECT_EQ(RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(),
                       {"TABLAJOIN_QUIET=1", "TABLAJOIN_MEMORY=8M", missing})
                .status,
            4);
  const RunResult on_disk = RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(),
                                       {"TABLAJOIN_QUIET=1", "TABLAJOIN_MEMORY=8M"});
  ASSERT_EQ(on_disk.status, 0) << on_disk.err;
  EXPECT_TRUE(ReadFile(m / "out.txt") == ReadFile(m / "expected.txt"));
}

// A fault far into an input read in pieces: the copy is still whole, and
// the line is still the right one.
TEST(Budget, LateFaultStillLeavesTheWholeCopy) {
  ScratchDir m;
  const std::string input = Input() + "\nT3(a int)\n1\n'open\n";
  const size_t line = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
  WriteFile(m / "in.txt", input);
  const RunResult r = RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(),
                                 {"TABLAJOIN_MEMORY=8M", "TMPDIR=" + m.path().string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "tablajoin: in.txt:" + std::to_string(line) + ": quoted value is not closed\n");
  EXPECT_TRUE(ReadFile(m / "out.txt") == input + "\n");
}

// The proof that the runs above spill: with nowhere to spill, this one
// fails, naming the folder; the copy of the input is as far as it got.
TEST(SpillSpace, MissingFolderIsAResourceError) {
  ScratchDir m;
  const std::string folder = (m / "missing").string();
  const SpillRun r = RunOnInput(m, {"TABLAJOIN_MEMORY=8M", "TMPDIR=" + folder});
  EXPECT_EQ(r.run.status, 4);
  EXPECT_EQ(r.run.err,
            "tablajoin: " + folder + ": cannot spill there: No such file or directory\n");
  EXPECT_EQ(r.run.out, "");
  EXPECT_EQ(Input().compare(0, r.output.size(), r.output), 0) << "not a part of the copy";
}

// A spill folder that fills up: a small file system of its own, mounted
// where the kernel lets this process do so.
TEST(SpillSpace, FullFolderIsAResourceError) {
  ScratchDir m;
  const std::string folder = (m / "small").string();
  std::filesystem::create_directory(folder);
  const std::string mount = "mount -t tmpfs -o size=256k tmpfs " + folder;
  if (RunProgram("/usr/bin/unshare", {"-m", "sh", "-c", mount}, m.path()).status != 0) {
    GTEST_SKIP() << "no private mount here";
  }
  WriteFile(m / "in.txt", Input());
  const RunResult r = RunProgram(
      "/usr/bin/unshare", {"-m", "sh", "-c", mount + " && exec " + kProgram + " in.txt out.txt"},
      m.path(), {"TABLAJOIN_MEMORY=8M", "TMPDIR=" + folder});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "tablajoin: " + folder + ": cannot spill there: write: No space left on device\n");
  const std::string output = ReadFile(m / "out.txt");
  EXPECT_EQ(Input().compare(0, output.size(), output), 0) << "not a part of the copy";
}

// The names in `folder`, for a failure's message.
std::string Listing(const std::string& folder) {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names += entry.path().filename().string() + " ";
  }
  return names;
}

// The spill files of process `pid` in `folder`, by their descriptors: the
// kernel names a file made with O_TMPFILE "#INODE (deleted)". Files of
// others there (a sanitizer's runtime makes one at start-up) do not count.
std::vector<std::filesystem::path> SpillFilesOf(pid_t pid, const std::string& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (error || target.rfind(folder + "/", 0) != 0) continue;
    const std::string name = target.substr(folder.size() + 1);
    if (name.rfind("#", 0) == 0 || name.rfind("tablajoin-spill-", 0) == 0) {
      found.push_back(fd.path());
    }
  }
  return found;
}

// Killed while it spills, by any signal, the program leaves nothing in the
// spill folder; while it runs, its spill files have no name there and only
// their owner may read them.
class Killed : public testing::TestWithParam<int> {};

TEST_P(Killed, LeavesNoSpillFile) {
  ScratchDir m;
  const std::string folder = (m / "spill").string();
  std::filesystem::create_directory(folder);
  WriteFile(m / "in.txt", Input());
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TABLAJOIN_MEMORY", "8M", 1);
    setenv("TMPDIR", folder.c_str(), 1);
    if (chdir(m.path().c_str()) != 0) _exit(127);
    execl(kProgram.c_str(), kProgram.c_str(), "in.txt", "out.txt", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::vector<std::filesystem::path> files;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (files.empty() && std::chrono::steady_clock::now() < deadline) {
    files = SpillFilesOf(pid, folder);
    if (files.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_FALSE(files.empty()) << "no spill file seen";
  struct stat info;
  if (stat(files[0].c_str(), &info) == 0) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "named: " << Listing(folder);
  kill(pid, GetParam());
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "left: " << Listing(folder);
}

INSTANTIATE_TEST_SUITE_P(Signals, Killed, testing::Values(SIGINT, SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(sigabbrev_np(i.param));
                         });

struct SettingCase {
  const char* description;
  const char* value;
  int status;
  std::string err;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.description; }

class MemorySetting : public testing::TestWithParam<SettingCase> {};

// A value that cannot be read is ignored with one line; one too small to
// work in stops the run before any output is made.
TEST_P(MemorySetting, IsReadOrReported) {
  ScratchDir m;
  WriteFile(m / "in.txt", "H(a)\n\nA(a int)\n1\n\nB(a int)\n1\n");
  const RunResult r = RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(),
                                 {std::string("TABLAJOIN_MEMORY=") + GetParam().value});
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.err, GetParam().err);
  EXPECT_EQ(std::filesystem::exists(m / "out.txt"), GetParam().status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MemorySetting,
    testing::Values(
        SettingCase{"Megabytes", "64M", 0, ""}, SettingCase{"Share", "50%", 0, ""},
        SettingCase{"Bytes", "100000000", 0, ""},
        SettingCase{"Unreadable", "lots", 0,
                    "tablajoin: TABLAJOIN_MEMORY: expected a size such as 256M, 4G or 50%, not "
                    "'lots'; ignored\n"},
        SettingCase{"ShareOverAll", "150%", 0,
                    "tablajoin: TABLAJOIN_MEMORY: expected a size such as 256M, 4G or 50%, not "
                    "'150%'; ignored\n"},
        SettingCase{"TooSmall", "1M", 4,
                    "tablajoin: TABLAJOIN_MEMORY: 1M is too small to work in; give at least 8M\n"}),
    [](const testing::TestParamInfo<SettingCase>& i) { return i.param.description; });

}  // namespace
}  // namespace tablajoin
