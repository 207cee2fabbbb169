/*
 * Runs the companion program's command line: it picks a command, loads the named files, hands
 * their text to the converters and turns what happens into an exit status. Each command builds its
 * whole output as one string before the single write, so a failure on the way leaves standard
 * output untouched. A CsvError ends in a message and the refusal status inside the command, while
 * exhausted memory passes through to the outermost function.
 */
#include "CsvCommand.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "CsvConvert.h"
#include "InputFile.h"

namespace tablajoin {
namespace {

enum ExitStatus { kOk = 0, kUsage = 1, kFileError = 2, kRefused = 3, kResourceError = 4 };

constexpr const char* kUsageText =
    "usage: tablajoin-csv to-tables FILE.csv...\n"
    "       tablajoin-csv from-result [--table NAME] OUTPUT\n"
    "Turns CSV files into a tablajoin input, or a block of a tablajoin output into CSV;\n"
    "'-' is standard input. See 'man tablajoin-csv'.\n";

// A line of 0 means that no line can be named, and leaves the number out: "a.csv:3: ..." against
// "a.csv: ...". The message is put together first and written with one call.
void Complain(std::string_view where, size_t line, std::string_view message) {
  std::string text = "tablajoin-csv: ";
  text.append(where);
  if (line) text.append(":").append(std::to_string(line));
  text.append(": ").append(message).append("\n");
  std::fputs(text.c_str(), stderr);
}

// A file named on the command line, "-" being standard input.
struct Source {
  std::string shown;  // as the messages name it
  FileContent content;
};

bool Read(const char* arg, Source& source) {
  const bool is_stdin = std::string_view(arg) == "-";
  source.shown = is_stdin ? "standard input" : arg;
  struct stat info;
  if (ReadWholeFile(is_stdin ? "/dev/stdin" : arg, source.content, info)) return true;
  Complain(source.shown, 0, std::strerror(errno));
  return false;
}

// The flush is part of the check: stdout is buffered, so a full disk or a closed pipe may show
// only when the buffer is written out.
int WriteOut(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return kOk;
  }
  Complain("standard output", 0, std::strerror(errno));
  return kResourceError;
}

// Stops at the first file that cannot be read or converted, dropping the blocks already made.
// Names and blocks grow in step, one of each per file.
int ToTables(int count, char* paths[]) {
  std::vector<std::string> names, blocks;
  for (int i = 0; i < count; ++i) {
    Source source;
    if (!Read(paths[i], source)) return kFileError;
    names.push_back(std::string(paths[i]) == "-" ? "stdin" : TableNameOf(paths[i]));
    try {
      blocks.push_back(CsvToBlock(names.back(), source.content.Text()));
    } catch (const CsvError& e) {
      Complain(source.shown, e.line(), e.what());
      return kRefused;
    }
  }
  return WriteOut(TablesInput(names, blocks));
}

int FromResult(const char* path, const char* table) {
  Source source;
  if (!Read(path, source)) return kFileError;
  try {
    // The conversion finishes before WriteOut is entered, so a CsvError still finds nothing
    // written.
    return WriteOut(TableToCsv(BlockOfOutput(source.content.Text(), table)));
  } catch (const CsvError& e) {
    Complain(source.shown, e.line(), e.what());
    return kRefused;
  }
}

int Usage(FILE* to, int status) {
  std::fputs(kUsageText, to);
  return status;
}

// The argument count decides along with the command word, so "--table NAME" is taken only before
// the file; whatever matches no form gets the usage text on standard error.
int Run(int argc, char* argv[]) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") return Usage(stdout, kOk);
  if (command == "to-tables" && argc > 2) return ToTables(argc - 2, argv + 2);
  if (command == "from-result") {
    if (argc == 3) return FromResult(argv[2], "result");
    if (argc == 5 && std::string_view(argv[2]) == "--table") return FromResult(argv[4], argv[3]);
  }
  return Usage(stderr, kUsage);
}

}  // namespace

int RunCsvCommandLine(int argc, char* argv[]) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    Complain("tablajoin-csv", 0, "out of memory");
    return kResourceError;
  }
}

}  // namespace tablajoin
