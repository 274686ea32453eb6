// Entry point, option parsing, validation, help, and the compression-run driver.
#pragma once

#include <cstdint>

// The whole program: banner, options, validation, hand-over, "Done!". Returns the exit status.
int dorvik_main(int argc, char** argv);
// Checks the settings and files in the fixed order; creates the temporary directory of a
// compression run. Returns only if every check passes.
void validate_settings(char** files, int count, bool decompress);
// Help text to standard output (CR LF line ends), then exit status 0.
[[noreturn]] void print_help();
// The compression run: automaton, quality scan, main pass, merge, output, statistics.
void compress_run(char** files, int count, const char* output_prefix);
