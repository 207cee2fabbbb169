#include "Driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "InputFile.h"
#include "JoinChain.h"
#include "LargeMemory.h"
#include "OutputFile.h"
#include "OutputSink.h"
#include "Reader.h"
#include "Settings.h"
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

// Reads the tables of `input` while workers copy it to `file`, with the
// line feed that separates it from the result: the copy is the kernel's
// work and the reading the program's, so they overlap. True when the copy
// was written; a fault in the input is rethrown only then, since a failed
// write is reported first.
bool CopyWhileReading(std::string_view input, OutputFile& file, std::vector<Tabla>& tables,
                      std::vector<ReadWarning>& warnings) {
  bool copied = true;
  std::exception_ptr parse_error;
  RunTasks(2, [&](size_t task) {
    if (task == 1) {
      copied = file.WriteCopy(input);
      return;
    }
    try {
      tables = ReadTables(input, &warnings);
    } catch (...) {
      parse_error = std::current_exception();
    }
  });
  if (copied && parse_error) std::rethrow_exception(parse_error);
  return copied;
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

// Everything after the files are open: the copy, the reading, the join and
// the result.
int Process(const char* input_path, FileContent input, const char* output_path, OutputFile& file,
            const Settings& settings) {
  auto write_error = [&] {
    ReportError(std::string(output_path) + ": " + std::strerror(file.Error()));
    return kResourceError;
  };
  input.length = DropCarriageReturns(input.buffer.get(), input.length);
  // The result follows the copy and its line feed.
  OutputSink out =
      file.Regular()
          ? OutputSink([&](std::string_view s, uint64_t at) { return file.WriteAt(s, at); },
                       input.length + 1)
          : OutputSink([&](std::string_view s) { return file.Append(s); });

  std::vector<Tabla> tables;
  std::vector<ReadWarning> warnings;
  try {
    if (!CopyWhileReading(input.Text(), file, tables, warnings)) {
      return write_error();
    }
  } catch (const ParseError& e) {
    std::string location =
        std::string(input_path) + (e.line() ? ":" + std::to_string(e.line()) : "");
    ReportError(location + ": " + e.what());
    return kMalformedInput;
  }
  input = FileContent();
  if (!settings.quiet) ReportWarnings(input_path, warnings);

  std::function<void(const JoinStep&)> observe;
  if (!settings.quiet) observe = [&](const JoinStep& step) { NoteJoinStep(tables, step); };
  WriteView(out, JoinChain(tables, observe), "result");
  if (!out.Flush()) return write_error();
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

int RunUnguarded(int argc, char* argv[]) {
  if (argc < 3) return Usage();
  const Settings settings = ReadSettings();
  if (settings.threads) SetWorkerCount(settings.threads);
  const char* input_path = argv[1];
  const char* output_path = argv[2];
  FileContent input;
  struct stat input_info;
  if (!ReadWholeFile(input_path, input, input_info)) {
    std::fputs("A megadott bemeneti fajlt nem talalom!\n", stdout);
    ReportError(std::string(input_path) + ": " + std::strerror(errno));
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
  int status = Process(input_path, std::move(input), output_path, file, settings);
  if (close(out_fd) != 0 && status != kResourceError) {
    ReportError(std::string(output_path) + ": " + std::strerror(errno));
    return kResourceError;
  }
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
