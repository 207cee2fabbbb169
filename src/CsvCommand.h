// The companion program: tablajoin-csv to-tables FILE.csv... and
// tablajoin-csv from-result [--table NAME] OUTPUT.
//
// Both read a pipe as well as a file ("-" is standard input) and write to
// standard output, only once everything has been read and checked, so that
// a refusal leaves nothing half written.
//
// Exit statuses: 0 done; 1 a wrong command line (with a usage line); 2 a
// file that cannot be read; 3 what the other side cannot carry, or a file
// that is not what it should be; 4 standard output could not be written, or
// memory ran out. Messages go to standard error as "tablajoin-csv: FILE:
// message" or "tablajoin-csv: FILE:LINE: message".
#ifndef TABLAJOIN_CSV_COMMAND_H_
#define TABLAJOIN_CSV_COMMAND_H_

namespace tablajoin {

int RunCsvCommandLine(int argc, char* argv[]);

}  // namespace tablajoin

#endif  // TABLAJOIN_CSV_COMMAND_H_
