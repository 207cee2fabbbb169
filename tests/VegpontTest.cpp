// End-to-end: the built program run on fixtures, comparing its exit status,
// standard output, standard error and the output file byte for byte.
//
// Each folder under tests/cases holds input.txt and expected.txt (the output
// file), and may hold status (the exit status, 0 when absent) and stderr.
// The program runs in a scratch folder as `tablajoin input.txt output.txt`.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Folyamat.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = TABLAJOIN_BIN;
// Ends without a newline, unlike the two messages below; standard output is compared whole, so the
// difference matters.
const std::string kHianyzo = "Hianyzo parameter vagy nulla hosszu blokk.";
const std::string kNincsBemenet = "A megadott bemeneti fajlt nem talalom!\n";
const std::string kNincsKimenet = "A megadott kimeneti fajlt nem tudom letrehozni!\n";
const std::string kPelda = "H(a)\n\nA(k int, a text)\n1,'x'\n\nB(k int, b text)\n1,'y'\n";
// The output file repeats the input, then adds a blank line and the joined table. Both tables have
// k = 1, so 'x' and 'y' meet in one row, with the shared column last.
const std::string kPeldaEredmeny = kPelda + "\nresult(a text, b text, k int)\n'x','y',1\n";

// Directory iteration has no fixed order, so the names are sorted to keep the order of cases the
// same on every run.
std::vector<std::string> Esetek() {
  std::vector<std::string> nevek;
  for (const auto& e : fs::directory_iterator(CASES_DIR)) nevek.push_back(e.path().filename());
  std::sort(nevek.begin(), nevek.end());
  return nevek;
}

std::string Fajlbol(const fs::path& ut, const std::string& hianyzik) {
  return fs::exists(ut) ? Tartalom(ut) : hianyzik;
}

class Eset : public testing::TestWithParam<std::string> {};

TEST_P(Eset, MatchesItsFixture) {
  fs::path mappa = fs::path(CASES_DIR) / GetParam();
  Munkamappa m;
  fs::copy_file(mappa / "input.txt", m / "input.txt");
  Futas f = Futtat(kProgram, {"input.txt", "output.txt"}, m.ut());
  // stoi stops at the first character after the digits, so a status file may end in a newline.
  EXPECT_EQ(f.allapot, std::stoi(Fajlbol(mappa / "status", "0")));
  EXPECT_EQ(f.kimenet, "");
  EXPECT_EQ(f.hibakimenet, Fajlbol(mappa / "stderr", ""));
  EXPECT_EQ(Tartalom(m / "output.txt"), Tartalom(mappa / "expected.txt"));
  EXPECT_EQ(Tartalom(m / "input.txt"), Tartalom(mappa / "input.txt"));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Eset, testing::ValuesIn(Esetek()),
                         [](const testing::TestParamInfo<std::string>& i) {
                           // gtest accepts only letters, digits and underscores here, and names
                           // must be unique: folders "a-b" and "a_b" would both become "a_b" and
                           // clash.
                           std::string nev = i.param;
                           for (char& c : nev)
                             c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return nev;
                         });

// Every bundled example has its expected output beside it.
TEST(Peldak, GiveTheirExpectedOutput) {
  int db = 0;
  for (const auto& e : fs::directory_iterator(EXAMPLES_DIR)) {
    if (e.path().extension() != ".txt") continue;
    ++db;
    Munkamappa m;
    Futas f = Futtat(kProgram, {e.path().string(), "output.txt"}, m.ut());
    EXPECT_EQ(f.allapot, 0) << e.path();
    fs::path vart = e.path();
    vart.replace_extension(".expected");
    EXPECT_EQ(Tartalom(m / "output.txt"), Tartalom(vart)) << e.path();
  }
  // Without this count, a folder with no .txt files would pass with nothing checked.
  EXPECT_GT(db, 0);
}

// Counts direct entries only; a folder or a link counts as one, whatever it holds or points to.
size_t Fajlok(const Munkamappa& m) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(m.ut()), {}));
}

TEST(Parameterek, FewerThanTwoCreateNothing) {
  for (const std::vector<std::string>& argumentumok :
       {std::vector<std::string>{}, std::vector<std::string>{"in.txt"}}) {
    Munkamappa m;
    Futas f = Futtat(kProgram, argumentumok, m.ut());
    EXPECT_EQ(f.allapot, 1);
    EXPECT_EQ(f.kimenet, kHianyzo);
    EXPECT_EQ(Fajlok(m), 0u);
  }
}

TEST(Parameterek, ThirdAndLaterAreIgnored) {
  Munkamappa m;
  Letrehoz(m / "in.txt", kPelda);
  Futas f = Futtat(kProgram, {"in.txt", "out.txt", "extra", "more"}, m.ut());
  EXPECT_EQ(f.allapot, 0);
  EXPECT_EQ(Tartalom(m / "out.txt"), kPeldaEredmeny);
  // Just in.txt and out.txt: the extra arguments have not become files.
  EXPECT_EQ(Fajlok(m), 2u);
}

TEST(Bemenet, MissingLeavesOutputUntouched) {
  Munkamappa m;
  Futas f = Futtat(kProgram, {"missing.txt", "out.txt"}, m.ut());
  EXPECT_EQ(f.allapot, 2);
  EXPECT_EQ(f.kimenet, kNincsBemenet);
  EXPECT_EQ(f.hibakimenet, "tablajoin: missing.txt: No such file or directory\n");
  EXPECT_FALSE(fs::exists(m / "out.txt"));
  // The second run has an output file already there, which a program that opened its output before
  // checking the input would have emptied.
  Letrehoz(m / "out.txt", "keep me");
  EXPECT_EQ(Futtat(kProgram, {"missing.txt", "out.txt"}, m.ut()).allapot, 2);
  EXPECT_EQ(Tartalom(m / "out.txt"), "keep me");
}

TEST(Bemenet, UnreadableOnesAreNotFound) {
  Munkamappa m;
  fs::create_directory(m / "dir");
  // The link itself exists but its target does not, so opening it fails.
  fs::create_symlink("nowhere", m / "dangling");
  for (const char* be : {"dir", "dangling"}) {
    Futas f = Futtat(kProgram, {be, "out.txt"}, m.ut());
    EXPECT_EQ(f.allapot, 2) << be;
    EXPECT_EQ(f.kimenet, kNincsBemenet) << be;
    EXPECT_FALSE(fs::exists(m / "out.txt")) << be;
  }
}

TEST(Bemenet, FifoIsReadLikeAFile) {
  Munkamappa m;
  ASSERT_EQ(mkfifo((m / "fifo").c_str(), 0600), 0);
  // Opening a fifo to write blocks until a reader opens it, so the writing needs a process of its
  // own beside the program that reads.
  pid_t iro = fork();
  if (iro == 0) {
    Letrehoz(m / "fifo", kPelda);
    // Leaves at once, so the child neither runs the rest of the tests nor flushes output buffers
    // copied from its parent.
    _exit(0);
  }
  Futas f = Futtat(kProgram, {"fifo", "out.txt"}, m.ut());
  waitpid(iro, nullptr, 0);
  EXPECT_EQ(f.allapot, 0);
  EXPECT_EQ(Tartalom(m / "out.txt"), kPeldaEredmeny);
}

TEST(Kimenet, CannotBeCreated) {
  Munkamappa m;
  Letrehoz(m / "in.txt", kPelda);
  Letrehoz(m / "file", "");
  fs::create_directory(m / "dir");
  // In turn: a parent folder that does not exist, a folder in the file's place, and a regular file
  // used as a folder.
  for (const char* ki : {"nodir/out.txt", "dir", "file/out.txt"}) {
    Futas f = Futtat(kProgram, {"in.txt", ki}, m.ut());
    EXPECT_EQ(f.allapot, 2) << ki;
    EXPECT_EQ(f.kimenet, kNincsKimenet) << ki;
    // Only the start is compared, since the reason after the path differs from case to case.
    EXPECT_EQ(f.hibakimenet.rfind(std::string("tablajoin: ") + ki + ": ", 0), 0u) << f.hibakimenet;
  }
  EXPECT_EQ(Fajlok(m), 3u);
}

TEST(Kimenet, TheInputItselfIsRefused) {
  Munkamappa m;
  Letrehoz(m / "in.txt", kPelda);
  fs::create_symlink("in.txt", m / "link.txt");
  fs::create_hard_link(m / "in.txt", m / "hard.txt");
  // The same file by its own name, another spelling, a symbolic link and a hard link; comparing
  // path strings would catch only the first.
  for (const char* ki : {"in.txt", "./in.txt", "link.txt", "hard.txt"}) {
    Futas f = Futtat(kProgram, {"in.txt", ki}, m.ut());
    EXPECT_EQ(f.allapot, 2) << ki;
    EXPECT_EQ(f.kimenet, kNincsKimenet) << ki;
    EXPECT_EQ(f.hibakimenet, std::string("tablajoin: ") + ki + ": it is the input file\n");
    // The refusal has to come before the output is opened for truncation, or the input would be
    // lost.
    EXPECT_EQ(Tartalom(m / "in.txt"), kPelda) << ki;
  }
}

TEST(Kimenet, OldContentIsReplaced) {
  Munkamappa m;
  Letrehoz(m / "in.txt", kPelda);
  // Longer than the new result, so any old tail left behind would show.
  Letrehoz(m / "out.txt", std::string(10000, 'x'));
  EXPECT_EQ(Futtat(kProgram, {"in.txt", "out.txt"}, m.ut()).allapot, 0);
  EXPECT_EQ(Tartalom(m / "out.txt"), kPeldaEredmeny);
}

// /dev/full opens normally and fails only when written to, hence status 4 and not the 2 of an
// output that cannot be created.
TEST(Kimenet, FullDeviceIsAWriteError) {
  Munkamappa m;
  Letrehoz(m / "in.txt", kPelda);
  Futas f = Futtat(kProgram, {"in.txt", "/dev/full"}, m.ut());
  EXPECT_EQ(f.allapot, 4);
  EXPECT_EQ(f.kimenet, "");
  EXPECT_EQ(f.hibakimenet, "tablajoin: /dev/full: No space left on device\n");
}

TEST(Eroforras, ResultTooLargeIsReportedNotAttempted) {
  Munkamappa m;
  std::string sorok;  // distinct rows: repeated ones would be dropped first
  // The tables share no column, so every row pairs with every other: 70000 * 70000 = 4,900,000,000
  // rows, more than 32 bits can count.
  for (int i = 0; i < 70000; ++i) sorok += std::to_string(i) + "\n";
  std::string be = "H(a)\n\nA(a int)\n" + sorok + "\nB(b int)\n" + sorok;
  Letrehoz(m / "in.txt", be);
  Futas f = Futtat(kProgram, {"in.txt", "out.txt"}, m.ut());
  ASSERT_EQ(f.allapot, 4);
  EXPECT_EQ(f.hibakimenet, "tablajoin: a table has too many rows\n");
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of about 800 kB. The
  // copy and the blank line after it are written, but no result header.
  EXPECT_TRUE(Tartalom(m / "out.txt") == be + "\n") << "the copy of the input is not intact";
}

}  // namespace
