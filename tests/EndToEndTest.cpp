// End-to-end: the built program run on fixtures, comparing its exit status,
// standard output, standard error and the output file byte for byte.
//
// Each folder under tests/cases holds input.txt and expected.txt (the output
// file), and may hold status (the exit status, 0 when absent) and stderr.
// The program runs in a scratch folder as `tablajoin input.txt output.txt`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ProgramRun.h"

namespace fs = std::filesystem;

namespace tablajoin {
namespace {

const std::string kProgram = TABLAJOIN_BIN;
// Compared byte for byte, line ends included: this message has no line feed at its end, while the
// next two have one.
const std::string kMissingArguments = "Hianyzo parameter vagy nulla hosszu blokk.";
const std::string kNoInput = "A megadott bemeneti fajlt nem talalom!\n";
const std::string kNoOutput = "A megadott kimeneti fajlt nem tudom letrehozni!\n";
const std::string kSample = "H(a)\n\nA(k int, a text)\n1,'x'\n\nB(k int, b text)\n1,'y'\n";
// An output is the input unchanged, an empty line and the result block. The shared column k
// appears once in it, after a and b.
const std::string kSampleOutput = kSample + "\nresult(a text, b text, k int)\n'x','y',1\n";

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(CASES_DIR)) names.push_back(e.path().filename());
  // A directory is listed in no particular order; sorting keeps the order of the tests the same
  // from one machine to the next.
  std::sort(names.begin(), names.end());
  return names;
}

// Lets a case folder leave out a file whose content would be the usual one.
std::string FileOr(const fs::path& path, const std::string& missing) {
  return fs::exists(path) ? ReadFile(path) : missing;
}

class Case : public testing::TestWithParam<std::string> {};

TEST_P(Case, MatchesItsFixture) {
  fs::path dir = fs::path(CASES_DIR) / GetParam();
  ScratchDir m;
  // The program gets a copy, so a run can't damage the fixture. The last check below compares the
  // two, to show that the input wasn't changed.
  fs::copy_file(dir / "input.txt", m / "input.txt");
  RunResult f = RunProgram(kProgram, {"input.txt", "output.txt"}, m.path());
  // stoi stops at the first character that isn't part of the number, so a status file may end in a
  // line feed.
  EXPECT_EQ(f.status, std::stoi(FileOr(dir / "status", "0")));
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, FileOr(dir / "stderr", ""));
  EXPECT_EQ(ReadFile(m / "output.txt"), ReadFile(dir / "expected.txt"));
  EXPECT_EQ(ReadFile(m / "input.txt"), ReadFile(dir / "input.txt"));
}

// The folders are listed when the tests are registered, so a new case needs only its folder and no
// change here. Test names may hold only letters, digits and underscores, so "a-b" runs as "a_b";
// two folders that differ only in such characters would clash, as names must be unique.
INSTANTIATE_TEST_SUITE_P(Fixtures, Case, testing::ValuesIn(CaseNames()),
                         [](const testing::TestParamInfo<std::string>& i) {
                           std::string name = i.param;
                           for (char& c : name)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Every bundled example has its expected output beside it.
TEST(Examples, GiveTheirExpectedOutput) {
  // Counts the examples run, so that an empty or wrong folder fails at the end instead of passing
  // with nothing checked.
  int count = 0;
  for (const auto& e : fs::directory_iterator(EXAMPLES_DIR)) {
    if (e.path().extension() != ".txt") continue;
    ++count;
    ScratchDir m;
    RunResult f = RunProgram(kProgram, {e.path().string(), "output.txt"}, m.path());
    EXPECT_EQ(f.status, 0) << e.path();
    fs::path expected = e.path();
    // Changes the path in place, hence the copy above: "x.txt" is compared with "x.expected"
    // beside it.
    expected.replace_extension(".expected");
    EXPECT_EQ(ReadFile(m / "output.txt"), ReadFile(expected)) << e.path();
  }
  EXPECT_GT(count, 0);
}

size_t FileCount(const ScratchDir& m) {
  // The empty braces make a default directory_iterator, which is the end of a listing. Entries are
  // counted without going into subfolders, and folders and links count as well.
  return static_cast<size_t>(std::distance(fs::directory_iterator(m.path()), {}));
}

TEST(Arguments, FewerThanTwoCreateNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"in.txt"}}) {
    ScratchDir m;
    RunResult f = RunProgram(kProgram, args, m.path());
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, kMissingArguments);
    // The scratch folder starts out empty, so one entry would already mean that something was
    // created.
    EXPECT_EQ(FileCount(m), 0u);
  }
}

TEST(Arguments, ThirdAndLaterAreIgnored) {
  ScratchDir m;
  WriteFile(m / "in.txt", kSample);
  RunResult f = RunProgram(kProgram, {"in.txt", "out.txt", "extra", "more"}, m.path());
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(ReadFile(m / "out.txt"), kSampleOutput);
  // Just the input and the output: no file was made for the extra arguments.
  EXPECT_EQ(FileCount(m), 2u);
}

TEST(InputFile, MissingLeavesOutputUntouched) {
  ScratchDir m;
  RunResult f = RunProgram(kProgram, {"missing.txt", "out.txt"}, m.path());
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.out, kNoInput);
  EXPECT_EQ(f.err, "tablajoin: missing.txt: No such file or directory\n");
  // The input has to be opened before the output is created or emptied. The first run shows that
  // no output appears, and the second that one already there keeps its content.
  EXPECT_FALSE(fs::exists(m / "out.txt"));
  WriteFile(m / "out.txt", "keep me");
  EXPECT_EQ(RunProgram(kProgram, {"missing.txt", "out.txt"}, m.path()).status, 2);
  EXPECT_EQ(ReadFile(m / "out.txt"), "keep me");
}

TEST(InputFile, UnreadableOnesAreNotFound) {
  ScratchDir m;
  // The two fail at different points: a folder can be opened for reading but not read, while a
  // dangling link can't be opened at all. Both must give the status and message of a missing file,
  // and leave no output.
  fs::create_directory(m / "dir");
  fs::create_symlink("nowhere", m / "dangling");
  for (const char* input : {"dir", "dangling"}) {
    RunResult f = RunProgram(kProgram, {input, "out.txt"}, m.path());
    EXPECT_EQ(f.status, 2) << input;
    EXPECT_EQ(f.out, kNoInput) << input;
    EXPECT_FALSE(fs::exists(m / "out.txt")) << input;
  }
}

TEST(InputFile, FifoIsReadLikeAFile) {
  ScratchDir m;
  ASSERT_EQ(mkfifo((m / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing waits until someone opens it for reading, so the writer must be a
  // process of its own while this one starts the program. A FIFO has no size to ask for and can't
  // be read twice.
  pid_t writer = fork();
  if (writer == 0) {
    WriteFile(m / "fifo", kSample);
    // Leaves the child at once, without running destructors or exit handlers: otherwise it could
    // remove the scratch folder under its parent or go on with the remaining tests.
    _exit(0);
  }
  RunResult f = RunProgram(kProgram, {"fifo", "out.txt"}, m.path());
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(ReadFile(m / "out.txt"), kSampleOutput);
}

TEST(OutputFile, CannotBeCreated) {
  ScratchDir m;
  WriteFile(m / "in.txt", kSample);
  WriteFile(m / "file", "");
  fs::create_directory(m / "dir");
  // Three ways to fail: the folder doesn't exist, the name is itself a folder, and a regular file
  // stands where a folder is needed.
  for (const char* out : {"nodir/out.txt", "dir", "file/out.txt"}) {
    RunResult f = RunProgram(kProgram, {"in.txt", out}, m.path());
    EXPECT_EQ(f.status, 2) << out;
    EXPECT_EQ(f.out, kNoOutput) << out;
    // rfind from position 0 asks whether the text starts with this prefix. The reason after it
    // differs between the three cases and isn't compared.
    EXPECT_EQ(f.err.rfind(std::string("tablajoin: ") + out + ": ", 0), 0u) << f.err;
  }
  // The three entries made above and no more, so a failed run leaves nothing behind.
  EXPECT_EQ(FileCount(m), 3u);
}

TEST(OutputFile, TheInputItselfIsRefused) {
  ScratchDir m;
  WriteFile(m / "in.txt", kSample);
  fs::create_symlink("in.txt", m / "link.txt");
  fs::create_hard_link(m / "in.txt", m / "hard.txt");
  // Another spelling, a symbolic link and a hard link all lead to the same file, so comparing the
  // names wouldn't be enough. The refusal must come before the output is emptied, or the input
  // would be lost; the last check in the loop looks for that.
  for (const char* out : {"in.txt", "./in.txt", "link.txt", "hard.txt"}) {
    RunResult f = RunProgram(kProgram, {"in.txt", out}, m.path());
    EXPECT_EQ(f.status, 2) << out;
    EXPECT_EQ(f.out, kNoOutput) << out;
    EXPECT_EQ(f.err, std::string("tablajoin: ") + out + ": it is the input file\n");
    EXPECT_EQ(ReadFile(m / "in.txt"), kSample) << out;
  }
}

TEST(OutputFile, OldContentIsReplaced) {
  ScratchDir m;
  WriteFile(m / "in.txt", kSample);
  // Longer than the new output, so a file that was overwritten but not cut to length would keep a
  // tail of x.
  WriteFile(m / "out.txt", std::string(10000, 'x'));
  EXPECT_EQ(RunProgram(kProgram, {"in.txt", "out.txt"}, m.path()).status, 0);
  EXPECT_EQ(ReadFile(m / "out.txt"), kSampleOutput);
}

// A regular file is written at offsets by several workers, a pipe in
// order: the bytes are the same, for a result of many chunks.
TEST(OutputFile, APipeGetsTheSameBytesAsAFile) {
  ScratchDir m;
  std::string rows;
  for (int i = 0; i < 40000; ++i)
    rows += std::to_string(i) + ",'value " + std::to_string(i) + "'\n";
  WriteFile(m / "in.txt", "H(a)\n\nA(k int, v text)\n" + rows);
  // The shell makes standard output a pipe, which the program then opens by name as its output
  // file. The pipeline's status is that of cat, so a failure of the program shows only in the
  // comparison of bytes below.
  WriteFile(m / "pipe.sh", "\"$1\" in.txt /dev/stdout | cat > piped.txt\n");
  ASSERT_EQ(RunProgram(kProgram, {"in.txt", "file.txt"}, m.path()).status, 0);
  ASSERT_EQ(RunProgram("/bin/sh", {"pipe.sh", kProgram}, m.path()).status, 0);
  const std::string file = ReadFile(m / "file.txt");
  // Makes sure that the result is large enough to be written in pieces: the 40000 rows are in the
  // file twice, in the copy and in the result, some 1.5 million bytes in all.
  EXPECT_GT(file.size(), size_t{1} << 20);
  EXPECT_TRUE(ReadFile(m / "piped.txt") == file);
}

// A large file has room reserved ahead of its writes, a stretch at a time
// past its end, by whichever of several workers writes past it first: what
// the writes did not take must not stay reserved.
TEST(OutputFile, NoRoomStaysReservedPastTheEnd) {
  ScratchDir m;
  std::string rows;
  // Rows of 10 to 14 bytes, about 1.39 million bytes together; with the copy and the result the
  // file passes the 2,000,000 checked below.
  for (int i = 0; i < 100000; ++i) rows += std::to_string(i) + ",'value'\n";
  WriteFile(m / "in.txt", "H(a)\n\nA(k int, v text)\n" + rows);
  ASSERT_EQ(RunProgram(kProgram, {"in.txt", "out.txt"}, m.path(), {"TABLAJOIN_THREADS=4"}).status,
            0);
  struct stat info;
  ASSERT_EQ(stat((m / "out.txt").c_str(), &info), 0);
  EXPECT_GT(info.st_size, 2000000);
  // st_blocks counts units of 512 bytes whatever the block size of the file system, so this
  // compares the space held with the length. The 65536 bytes of slack allow for rounding up to
  // whole blocks.
  EXPECT_LE(static_cast<off_t>(info.st_blocks) * 512, info.st_size + 65536);
}

TEST(OutputFile, FullDeviceIsAWriteError) {
  ScratchDir m;
  WriteFile(m / "in.txt", kSample);
  // The device opens without trouble and fails only when written to, so the status is 4 and not
  // the 2 of an output that can't be created, and standard output stays empty.
  RunResult f = RunProgram(kProgram, {"in.txt", "/dev/full"}, m.path());
  EXPECT_EQ(f.status, 4);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "tablajoin: /dev/full: No space left on device\n");
}

TEST(Resources, ResultTooLargeIsReportedNotAttempted) {
  ScratchDir m;
  std::string rows;  // distinct rows: repeated ones would be dropped first
  // The two tables share no column, so the join would have 70000 * 70000 = 4,900,000,000 rows,
  // more than 32 bits can count. The number of rows must be checked before they are made.
  for (int i = 0; i < 70000; ++i) rows += std::to_string(i) + "\n";
  std::string input = "H(a)\n\nA(a int)\n" + rows + "\nB(b int)\n" + rows;
  WriteFile(m / "in.txt", input);
  RunResult f = RunProgram(kProgram, {"in.txt", "out.txt"}, m.path());
  ASSERT_EQ(f.status, 4);
  EXPECT_EQ(f.err, "tablajoin: a table has too many rows\n");
  // The copy is already written when the join is refused, and it stays, with the line feed that
  // would have parted it from the result. EXPECT_TRUE keeps a mismatch from printing both texts.
  EXPECT_TRUE(ReadFile(m / "out.txt") == input + "\n") << "the copy of the input is not intact";
}

}  // namespace
}  // namespace tablajoin
