#include "Driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ExternalChain.h"
#include "InputFile.h"
#include "JoinChain.h"
#include "LargeMemory.h"
#include "OutputFile.h"
#include "OutputSink.h"
#include "Reader.h"
#include "Settings.h"
#include "SpillFile.h"
#include "TableStore.h"
#include "ViewWriter.h"
#include "Workers.h"

namespace tablajoin {
namespace {

enum ExitStatus { kOk = 0, kUsage = 1, kFileError = 2, kMalformedInput = 3, kResourceError = 4 };

void ReportError(const std::string& message) {
  std::fprintf(stderr, "tablajoin: %s\n", message.c_str());
}

// Opens `path` for writing and empties it, but only once it is known not to be
// the input: truncating first would destroy the input before it is read.
// `regular` tells whether it is a regular file.
int OpenOutput(const char* path, const struct stat& input, std::string& reason, bool& regular) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    reason = std::strerror(errno);
    return -1;
  }
  struct stat info;
  bool failed = fstat(fd, &info) != 0;
  if (!failed && info.st_dev == input.st_dev && info.st_ino == input.st_ino) {
    reason = "it is the input file";
    close(fd);
    return -1;
  }
  // An empty file is left as it is: truncating it changes nothing, yet ext4
  // then takes the file for one being rewritten and writes all of it out to
  // disk at close, a third of a second per 700 MB of result.
  regular = !failed && S_ISREG(info.st_mode);
  const bool has_content = regular && info.st_size > 0;
  failed = failed || (has_content && ftruncate(fd, 0) != 0);
  if (!failed) return fd;
  reason = std::strerror(errno);
  close(fd);
  return -1;
}

void ReportWarnings(const char* input_path, const std::vector<ReadWarning>& warnings) {
  for (const ReadWarning& w : warnings) {
    std::fprintf(stderr, "tablajoin: %s:%zu: warning: %s\n", input_path, w.line, w.message.c_str());
    if (w.more == 0) continue;
    std::fprintf(stderr, "tablajoin: %s: warning: %zu more like line %zu in table '%s'\n",
                 input_path, w.more, w.line, w.table.c_str());
  }
}

std::string Quoted(std::string_view name) {
  std::string quoted(1, '\'');
  quoted.append(name).push_back('\'');
  return quoted;
}

std::string RowCount(size_t rows) { return std::to_string(rows) + (rows == 1 ? " row" : " rows"); }

// Table B of join step `step`: the first table, or the join of all before A.
std::string SideB(const std::vector<Tabla>& tables, size_t step) {
  if (step == 1) return Quoted(tables[0].nev);
  if (step > 3) return "the join of the " + std::to_string(step) + " tables before it";
  std::string names = "the join of " + Quoted(tables[0].nev);
  for (size_t i = 1; i < step; ++i)
    names += (i + 1 == step ? " and " : ", ") + Quoted(tables[i].nev);
  return names;
}

// A note on a join step that is likely not what was meant: one that gives
// no rows from two sides that have some, or a cross product of sides that
// share no column by accident.
void NoteJoinStep(const std::vector<Tabla>& tables, const JoinStep& step) {
  const bool cross = step.shared.empty() && step.a_rows > 1 && step.b_rows > 1;
  const bool empty = !step.shared.empty() && step.result_rows == 0 && step.a_rows && step.b_rows;
  if (!cross && !empty) return;
  const std::string sides = Quoted(tables[step.table].nev) + " (" + RowCount(step.a_rows) +
                            ") and " + SideB(tables, step.table) + " (" + RowCount(step.b_rows) +
                            ")";
  if (cross) {
    std::fprintf(stderr, "tablajoin: note: %s share no column: joined as a cross product of %s\n",
                 sides.c_str(), RowCount(step.result_rows).c_str());
    return;
  }
  std::string shared;
  for (std::string_view name : step.shared) shared += (shared.empty() ? "" : ", ") + Quoted(name);
  std::fprintf(stderr, "tablajoin: note: %s share %s, but no rows agree on %s: no rows\n",
               sides.c_str(), shared.c_str(), step.shared.size() == 1 ? "it" : "them");
}

// The wall time of each stage of a run, from the end of the stage before,
// and the CPU time all its threads spent in it, for TABLAJOIN_TIMES: a few
// clock reads a run, so they are always taken. CPU time over wall time is
// how many CPUs a stage kept busy on average, and CPU time beyond what the
// same stage takes on one core is what running it on several cost.
class StageClock {
 public:
  void End(const char* stage) {
    const Times now = Now();
    stages_.emplace_back(stage, Times{now.wall - last_.wall, now.cpu - last_.cpu});
    last_ = now;
  }
  // "tablajoin: times: reading 0.075 s (CPU 0.080 s), ..., in all 0.146 s
  // (CPU 0.212 s)"
  void Report() const {
    std::string line = "tablajoin: times:";
    Times all;
    for (const auto& [stage, took] : stages_) {
      AppendTimes(line, stage, took);
      line += ',';
      all.wall += took.wall;
      all.cpu += took.cpu;
    }
    AppendTimes(line, "in all", all);
    std::fprintf(stderr, "%s\n", line.c_str());
  }

 private:
  // Seconds of wall time and of the process's CPU time: from the clocks'
  // own starts in a reading (Now), or spent in a stage.
  struct Times {
    double wall = 0, cpu = 0;
  };

  static Times Now() {
    const auto wall = std::chrono::steady_clock::now().time_since_epoch();
    timespec cpu{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    return {std::chrono::duration<double>(wall).count(),
            static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9};
  }
  static void AppendTimes(std::string& line, const char* what, const Times& took) {
    char figures[64];
    std::snprintf(figures, sizeof figures, " %.3f s (CPU %.3f s)", took.wall, took.cpu);
    line.append(" ").append(what).append(figures);
  }

  Times last_ = Now();
  std::vector<std::pair<const char*, Times>> stages_;
};

// What the stages of a run share: the paths for messages, the settings,
// the input being read, the output file and the clock of the stages.
struct Run {
  const char* input_path;
  const char* output_path;
  const Settings& settings;
  InputPieces& input;
  OutputFile& file;
  StageClock& clock;
};

// Copies the input to the output piece by piece, reading its tables from
// each piece while the piece is written and the next piece is read; a fault
// in the input stops the reading, not the copy. Returns the bytes copied,
// with the line feed that ends the copy, or throws the fault once the copy
// is whole.
uint64_t CopyAndRead(const Run& run, char* piece, size_t length, TableReader& reader,
                     TableStore& store, bool& write_failed) {
  uint64_t copied = 0;
  std::exception_ptr fault;
  write_failed = false;
  length = DropCarriageReturns(piece, length);
  do {
    const std::string_view text(piece, length);
    // The next piece goes into the input's other buffer meanwhile, unless
    // this one is the last: the read that finds the end lets both go.
    const bool read_ahead = !run.input.Finished();
    char* next_piece = nullptr;
    size_t next_length = 0;
    int read_error = 0;
    // The read's own worker scans its piece for carriage returns while the
    // piece is still in its cache, and beside this piece's work rather
    // than before the next one's.
    auto read_next = [&] {
      if (!run.input.Next(next_piece, next_length)) {
        read_error = errno;
      } else {
        next_length = DropCarriageReturns(next_piece, next_length);
      }
    };
    auto work = [&](size_t task) {
      if (task == 2) return read_next();
      if (task == 1) {
        write_failed = !run.file.WriteCopy(text, copied, false);
        return;
      }
      if (fault) return;
      try {
        reader.Feed(text);
        store.Update(reader);
      } catch (const ParseError&) {
        fault = std::current_exception();
      }
    };
    // A piece read on one thread is copied on that thread too: beside so
    // short a read, waking the workers, or making them at a run's first
    // pass, takes longer than the copy (a ten-row input on fifteen CPUs:
    // 2.64 ms a run with its copy beside, 1.16 without).
    const size_t tasks = read_ahead ? 3 : 2;
    if (read_ahead || ReadInParts(length)) {
      RunTasks(tasks, work);
    } else {
      for (size_t task = 0; task < tasks; ++task) work(task);
    }
    if (write_failed) return copied;
    copied += length;
    if (!read_ahead) read_next();
    if (read_error) {
      // The copy holds back a piece's last bytes for the next: all that was
      // read goes out before the failure is reported.
      run.file.WriteCopy({}, copied, true);
      throw std::system_error(read_error, std::generic_category());
    }
    piece = next_piece;
    length = next_length;
  } while (length > 0);
  write_failed = !run.file.WriteCopy("\n", copied, true);
  if (!fault && !write_failed) {
    try {
      reader.Finish();
    } catch (const ParseError&) {
      fault = std::current_exception();
    }
  }
  if (fault && !write_failed) std::rethrow_exception(fault);
  return copied + 1;
}

// The join of tables held in memory, written to `out`; false where it
// would pass the budget, with nothing written.
bool JoinInMemory(const Run& run, std::vector<Tabla>& tables, OutputSink& out) {
  std::vector<JoinStep> steps;
  std::function<void(const JoinStep&)> observe;
  if (!run.settings.quiet) observe = [&](const JoinStep& step) { steps.push_back(step); };
  SetLargeMemoryCap(run.settings.memory_budget);
  try {
    RowView result = JoinChain(tables, observe);
    SetLargeMemoryCap(SIZE_MAX);
    run.clock.End("joining");
    for (const JoinStep& step : steps) NoteJoinStep(tables, step);
    ReleaseKeptBlocks();
    WriteView(out, result, "result");
    return true;
  } catch (const MemoryCapReached&) {
    SetLargeMemoryCap(SIZE_MAX);
    return false;
  }
}

// Everything after the files are open: the copy, the reading, the join and
// the result.
int Process(const Run& run, char* piece, size_t length) {
  auto write_error = [&] {
    ReportError(std::string(run.output_path) + ": " + std::strerror(run.file.Error()));
    return kResourceError;
  };
  const size_t budget = run.settings.memory_budget;
  const SpillBudget spill{budget / 2, run.settings.spill_folder};
  std::vector<ReadWarning> warnings;
  TableReader reader(&warnings);
  TableStore store(budget, spill.folder, spill.BufferBytes());
  uint64_t copied = 0;
  try {
    bool write_failed = false;
    copied = CopyAndRead(run, piece, length, reader, store, write_failed);
    if (write_failed) return write_error();
    run.clock.End("reading");
  } catch (const ParseError& e) {
    std::string location =
        std::string(run.input_path) + (e.line() ? ":" + std::to_string(e.line()) : "");
    ReportError(location + ": " + e.what());
    return kMalformedInput;
  }
  if (!run.settings.quiet) ReportWarnings(run.input_path, warnings);
  std::vector<Tabla>& tables = reader.Tables();

  // The result follows the copy and its line feed.
  OutputSink out =
      run.file.Regular()
          ? OutputSink([&](OutputSink::Gathered s, uint64_t at) { return run.file.WriteAt(s, at); },
                       copied)
          : OutputSink([&](std::string_view s) { return run.file.Append(s); });
  const bool in_memory = !store.Spilling() && JoinInMemory(run, tables, out);
  if (!in_memory) {
    std::function<void(const JoinStep&)> observe;
    if (!run.settings.quiet) observe = [&](const JoinStep& step) { NoteJoinStep(tables, step); };
    WriteExternalChain(store.StoreAll(tables), spill, out, observe);
  }
  if (!out.Flush()) return write_error();
  // A join given up at the budget counts with the one on disk after it.
  run.clock.End(in_memory ? "writing" : "joining and writing on disk");
  return kOk;
}

// The fixed message on standard output, unchanged for the scripts that read
// it, then how to call the program on standard error.
int Usage() {
  std::fputs("Hianyzo parameter vagy nulla hosszu blokk.", stdout);
  std::fflush(stdout);
  // On one terminal the message has no line end of its own to stop at.
  if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) std::fputs("\n", stderr);
  std::fputs(
      "usage: tablajoin INPUT OUTPUT\n"
      "Copies INPUT to OUTPUT and appends the join of its tables; see 'man tablajoin'.\n",
      stderr);
  return kUsage;
}

// Pieces of 2 MiB a worker, from 64 KiB to 8 MiB and at most a 32nd of
// the budget. Each worker's share of a piece stays in its cache from the
// read to the parse and the copy: with 16 MiB pieces, runs were 5-20 %
// slower (one core: long text 0.35 s against 0.31, wide 0.90 against
// 0.74). On eight workers, 1 MiB each ran as fast as 2 MiB (long text
// 0.097-0.103 s against 0.107) for less memory (its peak 105 MiB against
// 120, lookup's 51 against 59), and 512 KiB each 5-10 % slower. Large
// enough, still, that reading a piece costs far
// more than starting one, and small enough that two pieces (one read while
// the other is worked on) and the parts a piece is parsed into (about
// twice the piece) stay a small share of the memory. A regular file that
// fits in one piece is read whole, into a buffer of its size. A larger one
// goes in pieces, whose two buffers, and the part tables a piece is parsed
// into, serve piece after piece: read whole, every byte of it and of its
// part tables would be memory touched for the first time, which costs more
// than growing the table piece by piece (a third of the run for a 66 MB
// input on a virtual machine whose memory its host takes back when freed).
size_t PieceBytes(size_t budget) {
  const size_t per_workers = WorkerCount() * (size_t{2} << 20);
  return std::clamp<size_t>(std::min(budget / 32, per_workers), size_t{64} << 10, size_t{8} << 20);
}

int RunUnguarded(int argc, char* argv[]) {
  StageClock clock;
  if (argc < 3) return Usage();
  Settings settings;
  try {
    settings = ReadSettings();
  } catch (const std::invalid_argument& e) {
    ReportError(e.what());
    return kResourceError;
  }
  if (settings.threads) SetWorkerCount(settings.threads);
  const char* input_path = argv[1];
  const char* output_path = argv[2];
  InputPieces input;
  struct stat input_info;
  char* piece = nullptr;
  size_t length = 0;
  // The first piece is read before the output is made, so that an input
  // that cannot be read leaves no output behind.
  const size_t piece_bytes = PieceBytes(settings.memory_budget);
  if (!input.Open(input_path, piece_bytes, input_info) || !input.Next(piece, length)) {
    const int error = errno;  // before a write to a terminal can set it
    std::fputs("A megadott bemeneti fajlt nem talalom!\n", stdout);
    ReportError(std::string(input_path) + ": " + std::strerror(error));
    return kFileError;
  }
  std::string reason;
  bool regular = false;
  int out_fd = OpenOutput(output_path, input_info, reason, regular);
  if (out_fd < 0) {
    std::fputs("A megadott kimeneti fajlt nem tudom letrehozni!\n", stdout);
    ReportError(std::string(output_path) + ": " + reason);
    return kFileError;
  }
  OutputFile file(out_fd, regular);
  int status = kOk;
  try {
    status = Process({input_path, output_path, settings, input, file, clock}, piece, length);
  } catch (const SpillError& e) {
    ReportError(e.what());
    status = kResourceError;
  } catch (const std::system_error& e) {
    ReportError(std::string(input_path) + ": " + e.code().message());
    status = kResourceError;
  }
  // Blocks left reserved only take room on the disk: not worth a failure.
  file.ReleaseUnwritten();
  if (close(out_fd) != 0 && status != kResourceError) {
    ReportError(std::string(output_path) + ": " + std::strerror(errno));
    return kResourceError;
  }
  if (status == kOk && settings.times) clock.Report();
  return status;
}

}  // namespace

int RunCommandLine(int argc, char* argv[]) {
  try {
    return RunUnguarded(argc, argv);
  } catch (const std::bad_alloc&) {
    ReportError("out of memory");
  } catch (const std::length_error& e) {
    ReportError(e.what());
  }
  return kResourceError;
}

}  // namespace tablajoin
