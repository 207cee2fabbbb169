/*
 * Passes the arguments to RunCsvCommandLine unchanged; its return value is the exit status.
 */
#include "CsvCommand.h"

int main(int argc, char* argv[]) { return tablajoin::RunCsvCommandLine(argc, argv); }
