// The program: tablajoin INPUT OUTPUT.
//
// Copies INPUT into OUTPUT (each line followed by a line feed, a carriage
// return before a line feed dropped), reads the table blocks of INPUT, joins
// them in input order and appends the result table to OUTPUT.
//
// Exit statuses: 0 done; 1 fewer than two arguments; 2 INPUT cannot be read
// or OUTPUT cannot be created (or is INPUT itself); 3 INPUT is malformed (after
// the copy); 4 OUTPUT could not be written, or memory ran out. Statuses 1 and
// 2 print their fixed message on standard output; reasons and diagnostics go
// to standard error.
#ifndef TABLAJOIN_DRIVER_H_
#define TABLAJOIN_DRIVER_H_

namespace tablajoin {

int RunCommandLine(int argc, char* argv[]);

}  // namespace tablajoin

#endif  // TABLAJOIN_DRIVER_H_
