#include "Futtato.h"

int main(int argc, char* argv[]) { return Futtat(argc, argv); }
