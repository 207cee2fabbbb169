/*
 * Passes the arguments to RunCommandLine unchanged; its return value is the exit status.
 */
#include "Driver.h"

int main(int argc, char* argv[]) { return tablajoin::RunCommandLine(argc, argv); }
