#include "cli/cli.h"

#include "cli/settings.h"

int dorvik_main(int, char**) { fatal("Not implemented yet.\n"); }
