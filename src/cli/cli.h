// Entry point, option parsing, validation, help, and the compression-run driver.
#pragma once

#include <cstdint>
#include <string>

// The whole program: banner, options, validation, hand-over, "Done!". Returns the exit status.
int dorvik_main(int argc, char** argv);
// Checks the settings and files in the fixed order; creates the temporary directory of a
// compression run. Returns only if every check passes, with the number of first-end files: -r
// with the two files of a pair named counts one.
int validate_settings(char** files, int count, bool decompress);
// Reaps the pigz that validate_settings started to check that pigz can be run (if it did).
void pigz_check_finish();
// Help text to standard output (CR LF line ends), then exit status 0.
[[noreturn]] void print_help();
// The compression run: automaton, quality scan, main pass, merge, output, statistics.
void compress_run(char** files, int count, const char* output_prefix);
// --test: checks the run of every file (each run once) in a child process of its own and writes
// one line per run to standard output, "<run>: OK" or "<run>: FAILED: <fault>". Returns 0 when
// every run is whole, else 1.
int test_runs(char** files, int count);
// -l: what each run holds, as a table or, with `json`, one JSON object. Returns the exit status.
int list_runs(char** files, int count, bool json);

// The processors the program may run on: its affinity mask (taskset, a cpuset), fewer when a
// cgroup CPU quota allows less; at least 1. The banner shows it and the default thread count
// follows it.
int32_t available_processors();
// The processors that the cgroup CPU quotas of a process allow, rounded up, or 0 when none
// limits it: `self_cgroup` is the text of /proc/self/cgroup, `root` the mount of the cgroup
// tree (/sys/fs/cgroup). cgroup v2 (cpu.max) and v1 (the cpu controller's cfs quota), each
// cgroup up to the top.
int32_t cgroup_cpu_limit(const std::string& root, const std::string& self_cgroup);
