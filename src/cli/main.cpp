#include "cli/cli.h"

int main(int argc, char** argv) { return dorvik_main(argc, argv); }
