// The help text of the command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "cli/cli.h"

namespace {

// One entry per line, written with CR LF line ends; indentation is by tabs.
const char* const HELP_LINES[] = {
    "NAME",
    "\tDORVIK - tool for compressing FASTQ files.",
    "",
    "SYNOPSIS",
    "\tdorvik [OPTION]... -o [OUTPUT] [FILES]...",
    "",
    "DESCRIPTION",
    "\tCompresses the given FASTQ files into three output files with the extensions",
    "\t.dorvikn (read names), .dorvikr (reads) and .dorvikq (qualities).",
    "\tThe read length must be the same for all reads of one mate within a run;",
    "\tthe reads of the second mate may have a different length from those of the first.",
    "\tA run description, [output].dorvik, written last, lists every file of the run",
    "\twith its size and checksum; decompression and --test check the files against it.",
    "",
    "\tMandatory parameters:",
    "\t-o, --output [output]",
    "\t\tPrefix of the output file names; the extensions and basic information",
    "\t\t(part number and mate) are appended to it.",
    "\t\tWhen decompressing, a dash (\"dorvik -d -o -\") writes the FASTQ to standard",
    "\t\toutput, both ends of a pair interleaved; an existing file that is not a",
    "\t\tregular file or directory (/dev/null, a named pipe) is written as it is.",
    "",
    "\tShared arguments (both for compression and decompression):",
    "\t-b, --file-buffer-size [size][MG]",
    "\t\tSize of the internal I/O buffers, in megabytes (M) or gigabytes (G).",
    "\t\tDefault: 128M",
    "\t-r, --paired-end",
    "\t\tPaired-end input in two files. Name both (first end, then second end), or",
    "\t\tonly the first: _R1_ or _R1. becomes _R2_ or _R2., else _1. or .1.",
    "\t\tbecomes _2. or .2., else the last 1 of the name becomes 2.",
    "\t\tFile name Example: XX_1.fq XX_2.fq",
    "\t-S, --split-reads [count]",
    "\t\tSplit the output into files of [count] reads each.",
    "\t-n, --skip-names [library]",
    "\t\tDiscard the read names and name each read with the library prefix:",
    "\t\tlibrary.0, library.1, ....",
    "\t-i, --interleaved",
    "\t\tPaired-end input in interleaved format (both mates in one file).",
    "",
    "\tUtility arguments:",
    "\t-h, --help",
    "\t\tShort usage information.",
    "\t-v, --version",
    "\t\tThe current version (\"dorvik <version>\" on standard output).",
    "\t--test [FILES]...",
    "\t\tCheck the whole run of each file (any file of the run, or its description)",
    "\t\twithout writing anything: every file present with its size and checksum,",
    "\t\tevery record decodable. One line per run on standard output, OK or the",
    "\t\tfirst fault; exit status 1 when a run is not whole.",
    "\t-l, --list [FILES]...",
    "\t\tWhat each run holds, from its run description (without one, what the",
    "\t\theaders of the part say): mode, ends, parts, reads, sizes and ratio.",
    "\t\tA table, or one JSON object with --json.",
    "\t-q, --quiet",
    "\t\tWrite only error messages. Without it, a progress line is shown while",
    "\t\tstandard error is a terminal.",
    "",
    "\tDecompression arguments:",
    "\t-d, --decompress",
    "\t\tDecompress. Give one file name (for example the .dorvikq one);",
    "\t\tthe other files of the part are found from it.",
    "\t-a, --all-parts",
    "\t\tDecompress every part of the run, in order, into one output per end.",
    "\t\tGiving the run description ([output].dorvik) to -d does the same.",
    "\t-z, --gzip",
    "\t\tWrite gzip-compressed FASTQ (.fastq.gz), through pigz when there is",
    "\t\tmore than one thread.",
    "",
    "\tCompression arguments:",
    "\t-B, --bucket-set-size [size][MG]",
    "\t\tLimits the main memory used for reordering the reads; swap files in the",
    "\t\ttemporary directory keep the rest. Decompression of -x archives",
    "\t\tkeeps to it too.",
    "\t\tDefault: 4G",
    "\t-c, --compression [mode]",
    "\t\tCompression of the output files:",
    "\t\tno   - No compression",
    "\t\tgz   - gzip compression level 6",
    "\t\tpigz - parallelized gzip",
    "\t\tbz   - bzip2 compression",
    "\t\tzstd - zstd compression, long-distance matching",
    "\t\tmax  - strongest: context models per stream",
    "\t\tDefault: gz if thread count is 1; otherwise pigz",
    "\t-p, --lossy-percentage [percentage]",
    "\t\tLossy error percentage of the quality values.",
    "\t\tDefault: 0 (no lossy)",
    "\t-x, --exact",
    "\t\tExact mode: decompression gives back every input file byte for byte",
    "\t\t(order, whole name lines, '+' lines, any letters, line ends, reads of",
    "\t\tany length) and checks it against the MD5 digest stored at compression.",
    "\t\tSeveral input files of one mate come back as their concatenation; with -S",
    "\t\teach part holds the next [count] records of the input.",
    "\t\tCannot be combined with -n or -p. Decompression needs no option for it.",
    "\t-s, --sample-size [count]",
    "\t\tHow many records of each mate are used for the quality statistics",
    "\t\tof the lossy table.",
    "\t\tDefault: 100000",
    "\t-t, --temp-directory [directory]",
    "\t\tDirectory for temporary files.",
    "\t\tDefault: __temp__",
    "\t-T, --threads [count]",
    "\t\tNumber of worker threads.",
    "\t\tDefault: the number of available processors minus one (at least 1)",
    "\t\t0 means one thread per available processor; at most 1024.",
    "",
    "AUTHOR",
    "\tThe dorvik developers.",
    "",
    "REPORTING BUGS",
    "\tPlease report bugs on the project's issue tracker.",
    "",
    "COPYRIGHT",
    "\tCopyright (C) the dorvik developers.",
};

}  // namespace

// Sends HELP_LINES to standard output in table order and then ends the process, so control does
// not come back to the caller. There are two ways out: exit status 0 once the whole text has been
// written and flushed, or fatal, which reports on standard error and ends with status 1.
void print_help() {
    // Stays true only while each write so far was complete. Once it turns false it cannot become
    // true again, because the && below keeps the old value and skips both fwrite calls; the
    // remaining rounds then only measure their line, and the failure is reported once, after the
    // loop.
    bool written = true;
    // The array's length comes from its initializer, so a line added to or removed from the table
    // needs no count changed here. There is no end marker either: an empty string is an ordinary
    // entry that prints as a blank line, and a null pointer must not be put in the table, since
    // strlen would read through it.
    for (const char* line : HELP_LINES) {
        // Counts bytes without the terminating zero, and a tab counts as one. The entry "\t-h,
        // --help" has length 11 and puts 13 bytes on the stream with its line end; an empty entry
        // has length 0 and puts out just the 2 bytes of the line end.
        size_t length = std::strlen(line);
        // With an element size of 1, fwrite returns the number of bytes it took, so a short write
        // shows as a count below the one asked for. For an empty entry 0 equals 0, which counts as
        // success. The order of the && terms matters: the text goes before its line end, and no
        // line end follows a text that failed. The text is passed as data and not as a format, so
        // a percent sign in the table would print as it is.
        written = written && std::fwrite(line, 1, length, stdout) == length &&
                  std::fwrite("\r\n", 1, 2, stdout) == 2;
    }
    // A help text that did not arrive (a closed pipe, a full disk) is not a success.
    if (!written || std::fflush(stdout) != 0)
        fatal("Cannot write the help text to standard output.\n");
    // Reached only after the flush above succeeded. The flush has to come first: exit would also
    // flush the stream, but an error found there could no longer change the status of 0.
    std::exit(0);
}
