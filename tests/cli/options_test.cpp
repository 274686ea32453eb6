// The command line of the real program: option forms, the order of the validation checks and
// their messages, the temporary directory, and the help text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.h"

namespace {

// A complete FASTQ record whose sequence and quality lines are both ten characters long. Its
// content plays no part in the cases below: each of them ends with help, version or a refusal.
const char RECORD[] = "@r1\nACGTACGTAC\n+\nIIIIIIIIII\n";

// Input files every case can name: a single-end file, a pair, a name without '1', a first-end
// file without partner, and a regular file to pass as the temporary directory.
void write_inputs(const ScratchDir& dir) {
    // The names drive the partner search of -r. lonely_1.fq has no lonely_2.fq, so its cases end
    // with that name reported missing. S1_L001_R2_001.fastq must stay absent as well, because one
    // case expects the program to report it missing and still not take S1_L001_R1_002.fastq in its
    // place. Adding missing.fq here would break every case that uses it as its stopping point.
    for (const char* name : {"single.fq", "reads_1.fq", "reads_2.fq", "reads.fq", "lonely_1.fq",
                             "S1_L001_R1_001.fastq", "S1_L001_R1_002.fastq"})
        dir.write(name, RECORD);
    // Passed to -t to show that an existing path which is not a directory is refused.
    dir.write("afile", "not a directory\n");
}

// The exact content expected on standard output: nothing, the text of a separate -h run, or the
// version line.
enum class Out { NONE, HELP, VERSION };

// One run of the program and all it must produce. The rows of CASES fill the fields by position,
// so the order of the fields matters.
struct Case {
    // File names are relative to the scratch directory that write_inputs fills.
    std::vector<std::string> args;
    // 0 for the help and version rows, 1 for every refusal.
    int status;
    std::string err;  // standard error after the banner, exactly
    Out out;
};

// Unlike the messages for bad values, this one does not repeat the refused word, so "xx" and
// "gzip" give the same text.
const std::string MODE = "(ERROR) Unknown compression mode. See help for details.\n";
// The option is named in both its short and long form, whichever one was typed: "--threads=100000"
// is reported as "-T (--threads)". The value is quoted unchanged, blanks included, so "--lossy=
// 7%" ends in "not '  7%'".
std::string bad_value(const std::string& option, const std::string& expected,
                      const std::string& text) {
    return "(ERROR) " + option + " takes " + expected + ", not '" + text +
           "'. See dorvik --help.\n";
}
// Both ends of the range are allowed: 1025 and -1 are refused, while the case with 1024 and then 0
// gets as far as the missing input file.
std::string bad_threads(const std::string& text) {
    return bad_value("-T (--threads)", "a whole number from 0 to 1024", text);
}
// 4294967306 is 2^32 + 10, so a parser that cut it to 32 bits would see 10 and accept it. The case
// with that value expects a refusal, which requires the range check to work on the full number.
std::string bad_percent(const std::string& text) {
    return bad_value("-p (--lossy-percentage)", "a whole number from 0 to 100", text);
}
// The unit is required and only M or G will do, so "64" and "64K" are refused, as is a sign in
// "+2M". The limits themselves pass: 1G and its equal 1024M are accepted, while 0M and 3G are not.
std::string bad_buffer(const std::string& text) {
    return bad_value("-b (--file-buffer-size)",
                     "a size from 1M to 1G (a whole number ending in M or G)", text);
}
// Zero is allowed here, unlike for -b. 4294967297M is 2^32 + 1 and would become 1M if cut to 32
// bits, so it has to be refused before any narrowing. The unit is case-sensitive: "1g" is refused.
std::string bad_bucket_set(const std::string& text) {
    return bad_value("-B (--bucket-set-size)",
                     "a size from 0M to 1024G (a whole number ending in M or G)", text);
}
// The upper limit is 2^31 - 1, and the cases try the first value above it, 2147483648. "-1" is
// refused, but "-0" passes as zero: the case that holds it stops at the later check for too many
// files.
std::string bad_split(const std::string& text) {
    return bad_value("-S (--split-reads)", "a whole number from 0 to 2147483647", text);
}
// Takes the option alone, without its attached value or its neighbours: "--threds=4" is reported
// as "--threds", and the Z bundled in "-rZ" as "-Z".
std::string unknown(const std::string& word) {
    return "(ERROR) Unknown option " + word + ". See dorvik --help.\n";
}
// Names the option in the form typed, "-t" or "--output", not in both forms as bad_value does.
std::string no_argument(const std::string& word) {
    return "(ERROR) Missing argument of option " + word + ". See dorvik --help.\n";
}
// This check comes before those of the library name and the output: a case that adds an empty -n
// and "-o -" still expects this message.
const std::string BOTH =
    "(ERROR) Interleaved option (-i) cannot be used with paired-end option (-r).\n";
// An empty name counts as none, and the last -o wins: "-o x -o ''" gives this message.
const std::string NO_OUTPUT = "(ERROR) No output file specified.\n";
// Given when -n is present with an empty argument; leaving -n out is accepted.
const std::string NO_LIBRARY = "(ERROR) No library name specified.\n";
// Messages are compared byte for byte, so this text must be spelled exactly as the program prints
// it.
const std::string TOO_MANY =
    "(ERROR) Too many files specified (decompression onyl supports one file).\n";
// With -d the same "-o -" is accepted, and those cases go on to fail on their input file.
const std::string STDOUT = "(ERROR) Standard output (-o -) can be used only when decompressing.\n";
const std::string GZIP_OUT = "(ERROR) gzip FASTQ output (-z) is written only when decompressing.\n";
const std::string NO_INPUT = "(ERROR) No input file specified.\n";
// The name may be one the program derived itself: for lonely_1.fq with -r it is lonely_2.fq.
std::string missing(const std::string& name) {
    return "(ERROR) File " + name + " does not exist or it is not accessible.\n";
}
const std::string MISSING = missing("missing.fq");
const std::string NO_PARTNER_NAME =
    "(ERROR) Cannot get file name for paired end for file reads.fq. File should contain "
    "character 1.\n";

// Options whose refusal comes from a later check show that they were accepted: a missing input
// file is the last thing validated. Every refusal leaves standard output empty.
const std::vector<Case> CASES = {
    // Help and version end with status 0 at once, whatever follows.
    {{"-v"}, 0, "", Out::VERSION},
    {{"--version", "-o", "-"}, 0, "", Out::VERSION},
    {{"-v", "-c", "xx"}, 0, "", Out::VERSION},
    {{"-h"}, 0, "", Out::HELP},
    {{"--he"}, 0, "", Out::HELP},
    {{"-h", "-c", "xx"}, 0, "", Out::HELP},
    // Unknown options and missing arguments are refused, named as written.
    {{"-P", "5", "-o", "x", "single.fq"}, 1, unknown("-P"), Out::NONE},
    {{"-Z"}, 1, unknown("-Z"), Out::NONE},
    {{"-rZ", "-o", "x"}, 1, unknown("-Z"), Out::NONE},
    {{"-d", "-i", "--threds", "4", "-o", "-", "x.00_1.dorvikr.gz"},
     1,
     unknown("--threds"),
     Out::NONE},
    {{"--threds=4", "-h"}, 1, unknown("--threds"), Out::NONE},
    {{"-P"}, 1, unknown("-P"), Out::NONE},
    {{"-o", "x", "single.fq", "-t"}, 1, no_argument("-t"), Out::NONE},
    {{"--output"}, 1, no_argument("--output"), Out::NONE},
    {{"-h", "--output"}, 0, "", Out::HELP},
    // Numbers must be whole and in range; sizes a whole count of M or G.
    {{"-T", "8x"}, 1, bad_threads("8x"), Out::NONE},
    {{"-T", "abc", "-h"}, 1, bad_threads("abc"), Out::NONE},
    {{"-T", ""}, 1, bad_threads(""), Out::NONE},
    {{"-T", "1025"}, 1, bad_threads("1025"), Out::NONE},
    {{"--threads=100000"}, 1, bad_threads("100000"), Out::NONE},
    {{"-T", "-1"}, 1, bad_threads("-1"), Out::NONE},
    {{"-T", "1024", "-T", "0", "-o", "x", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-p", "5x"}, 1, bad_percent("5x"), Out::NONE},
    {{"-p", "4294967306"}, 1, bad_percent("4294967306"), Out::NONE},
    {{"-p", "101", "-o", "x", "single.fq"}, 1, bad_percent("101"), Out::NONE},
    {{"-p", "-1", "-b", "0M"}, 1, bad_percent("-1"), Out::NONE},
    {{"--lossy=  7%", "-o", "x", "missing.fq"}, 1, bad_percent("  7%"), Out::NONE},
    {{"-p", " 7"}, 1, bad_percent(" 7"), Out::NONE},
    {{"-p", "100", "-o", "x", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-S", "10abc"}, 1, bad_split("10abc"), Out::NONE},
    {{"-S", "-1", "-o", "-"}, 1, bad_split("-1"), Out::NONE},
    {{"-S", "2147483648"}, 1, bad_split("2147483648"), Out::NONE},
    {{"-s", "9223372036854775808"},
     1,
     bad_value("-s (--sample-size)", "a whole number from 0 to 2147483647", "9223372036854775808"),
     Out::NONE},
    {{"-B", "1.5G"}, 1, bad_bucket_set("1.5G"), Out::NONE},
    {{"-B", "1g"}, 1, bad_bucket_set("1g"), Out::NONE},
    {{"-B", ""}, 1, bad_bucket_set(""), Out::NONE},
    {{"-B", "M"}, 1, bad_bucket_set("M"), Out::NONE},
    {{"-B", "1025G"}, 1, bad_bucket_set("1025G"), Out::NONE},
    {{"-B", "4294967297M"}, 1, bad_bucket_set("4294967297M"), Out::NONE},
    {{"-b", "3G"}, 1, bad_buffer("3G"), Out::NONE},
    {{"-b", "64", "-o", "x", "single.fq"}, 1, bad_buffer("64"), Out::NONE},
    {{"-b", "64K"}, 1, bad_buffer("64K"), Out::NONE},
    {{"-b", "0M", "-S", "-1", "-o", "-"}, 1, bad_buffer("0M"), Out::NONE},
    {{"-b", "-2M"}, 1, bad_buffer("-2M"), Out::NONE},
    {{"-b", "+2M"}, 1, bad_buffer("+2M"), Out::NONE},
    {{"-b", "1024M", "-B", "1024G", "-B", "0M", "-o", "x", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-b", "1G", "-o", "x", "missing.fq"}, 1, MISSING, Out::NONE},
    // Texts longer than a path buffer are refused instead of cut.
    {{"-o", std::string(2500, 'o')},
     1,
     "(ERROR) -o (--output) takes at most 2499 characters. See dorvik --help.\n",
     Out::NONE},
    {{"-t", std::string(2500, 't')},
     1,
     "(ERROR) -t (--temp-directory) takes at most 2499 characters. See dorvik --help.\n",
     Out::NONE},
    // Mode words are refused as they are met.
    {{"-c", "xx", "-v"}, 1, MODE, Out::NONE},
    {{"-c", "gzip", "-o", "x", "single.fq"}, 1, MODE, Out::NONE},
    // The validation checks, in their order.
    {{"-i", "-r"}, 1, BOTH, Out::NONE},
    {{"--inter", "--paired", "-n", "", "-o", "-"}, 1, BOTH, Out::NONE},
    {{"--interleaved", "-r"}, 1, BOTH, Out::NONE},
    {{"--interleave", "-r"}, 1, BOTH, Out::NONE},
    {{"single.fq"}, 1, NO_OUTPUT, Out::NONE},
    {{"-o", "x", "-o", "", "single.fq"}, 1, NO_OUTPUT, Out::NONE},
    {{"-n", "", "-o", "x", "single.fq"}, 1, NO_LIBRARY, Out::NONE},
    {{"-n", "lib", "-o", "x", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-d", "a", "b", "-S", "-0", "-o", "-"}, 1, TOO_MANY, Out::NONE},
    {{"-n", "lib\tx", "-o", "x", "single.fq"},
     1,
     "(ERROR) Library name (-n) holds the control character 9.\n",
     Out::NONE},
    {{"-n", "lib\x7f", "-o", "x", "single.fq"},
     1,
     "(ERROR) Library name (-n) holds the control character 127.\n",
     Out::NONE},
    {{"-n", "lib 1.ok", "-o", "x", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-o", "-", "single.fq"}, 1, STDOUT, Out::NONE},
    {{"-d", "-o", "-", "x.dorvikq"}, 1, missing("x.dorvikq"), Out::NONE},
    {{"-d", "-r", "-o", "-", "x.dorvikq"}, 1, missing("x.dorvikq"), Out::NONE},
    {{"-i", "-o", "-", "single.fq"}, 1, STDOUT, Out::NONE},
    {{"-z", "-o", "x", "single.fq"}, 1, GZIP_OUT, Out::NONE},
    {{"-d", "-z", "-o", "x", "x.dorvikq"}, 1, missing("x.dorvikq"), Out::NONE},
    // Standard output and devices take the whole output: it cannot be split into parts.
    {{"-d", "-S", "5", "-o", "-", "x.dorvikq"},
     1,
     "(ERROR) Output - is written as it is, so it cannot be split into parts (-S).\n",
     Out::NONE},
    {{"-d", "-S", "5", "-o", "/dev/null", "x.dorvikq"},
     1,
     "(ERROR) Output /dev/null is written as it is, so it cannot be split into parts (-S).\n",
     Out::NONE},
    {{"-o", "x"}, 1, NO_INPUT, Out::NONE},
    {{"-d", "-i", "-o", "-"}, 1, NO_INPUT, Out::NONE},
    {{"-o", "x", "-t", "afile", "missing.fq"},
     1,
     "(ERROR) afile exists, but it should be a directory.\n",
     Out::NONE},
    {{"-o", "x", "-t", "no/such/dir", "single.fq"},
     1,
     "(ERROR) Cannot create directory no/such/dir: No such file or directory\n",
     Out::NONE},
    {{"-d", "-o", "x", "-t", "afile", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-o", "x", "single.fq", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-r", "-o", "x", "reads.fq"}, 1, NO_PARTNER_NAME, Out::NONE},
    {{"-r", "-o", "x", "reads_1.fq", "lonely_1.fq"}, 1, missing("lonely_2.fq"), Out::NONE},
    {{"-r", "-o", "x", "lonely_1.fq"}, 1, missing("lonely_2.fq"), Out::NONE},
    {{"-r", "-o", "x", "reads.fq", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-r", "-o", "x", "S1_L001_R1_001.fastq"},
     1,
     "(ERROR) Cannot find the second-end file of S1_L001_R1_001.fastq: S1_L001_R2_001.fastq does "
     "not exist, and S1_L001_R1_002.fastq is not taken, as it is another file of the first end. "
     "Name both files after -r.\n",
     Out::NONE},
    {{"-r", "-o", "x", "single.fq", "single.fq"},
     1,
     "(ERROR) single.fq cannot be the second end of itself. Name both files after -r.\n",
     Out::NONE},
    {{"-r", "-o", "x", "single.fq", "./single.fq"},
     1,
     "(ERROR) single.fq cannot be the second end of itself. Name both files after -r.\n",
     Out::NONE},
    {{"-d", "-i", "-o", "-", "lonely_1.fq"}, 1, missing("lonely_2.fq"), Out::NONE},
    {{"-d", "-i", "-o", "-", "reads.fq"}, 1, NO_PARTNER_NAME, Out::NONE},
    {{"-i", "-o", "x", "reads.fq", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-o", "x", std::string(2600, 'a')},
     1,
     "(ERROR) File name " + std::string(64, 'a') + "... is longer than 2499 characters.\n",
     Out::NONE},
    // GNU rules: file names among the options, "=", abbreviations, "--", attached arguments.
    {{"missing.fq", "-o", "x"}, 1, MISSING, Out::NONE},
    {{"--out=x", "missing.fq"}, 1, MISSING, Out::NONE},
    {{"-ox", "--temp", "t", "--", "-o"}, 1, missing("-o"), Out::NONE},
};

// Brackets keep empty arguments and blanks visible in a failure trace: {"-n", "", "-o"} becomes
// "[-n] [] [-o] ". Each argument is cut to 40 characters because some cases pass 2500 or more.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += "[" + arg.substr(0, 40) + "] ";
    return text;
}

// Runs each row as a separate process in one shared directory. A run that left behind a file some
// later row expects to be missing would change that row's result.
TEST(CommandLine, StatusAndMessagesFollowTheOptionsAndTheCheckOrder) {
    ScratchDir dir;
    write_inputs(dir);
    // The help rows are compared with this run, which shows that "--he" and "-h -c xx" print the
    // same bytes. What the text says is checked by the Help tests.
    const std::string help = run_dorvik({"-h"}, dir.path()).out;
    // With an empty reference, a help row that printed nothing would pass.
    ASSERT_FALSE(help.empty());
    for (const Case& c : CASES) {
        SCOPED_TRACE(joined(c.args));
        RunResult run = run_dorvik(c.args, dir.path());
        EXPECT_EQ(run.status, c.status);
        // Must be fatal: if the output were shorter than the banner, the substr below would throw.
        ASSERT_EQ(run.err.compare(0, banner().size(), banner()), 0) << run.err;
        std::string after_banner = run.err.substr(banner().size());
        EXPECT_EQ(after_banner, c.err);
        // Holds for refusals too: their messages go to standard error and leave standard output
        // empty.
        EXPECT_EQ(run.out, c.out == Out::HELP ? help : c.out == Out::VERSION ? "dorvik 1.3\n" : "");
        EXPECT_EQ(run.err.find("Done!"), std::string::npos);
    }
}

// The temporary directory is prepared before the input files are checked, as the "-t afile
// missing.fq" case shows. A run that stops at the missing file therefore has a directory to take
// away again. Without -t its name is the default, __temp__.
TEST(CommandLine, ARefusedRunRemovesTheTemporaryDirectoryItCreated) {
    ScratchDir dir;
    RunResult run = run_dorvik({"-o", "x", "missing.fq"}, dir.path(), 0);
    EXPECT_EQ(run.err, banner() + MISSING);
    struct stat info;
    // A nonzero result means that stat found nothing under that name.
    EXPECT_NE(stat((dir / "__temp__").c_str(), &info), 0);
}

// The counterpart of the removal above: a directory the program did not create must survive a
// refused run with its contents.
TEST(CommandLine, ExistingTemporaryDirectoryIsUsedAsItIs) {
    ScratchDir dir;
    ASSERT_EQ(mkdir((dir / "work").c_str(), 0700), 0);
    dir.write("work/keep.txt", "kept");
    RunResult run = run_dorvik({"-o", "x", "-t", "work", "missing.fq"}, dir.path());
    EXPECT_EQ(run.err, banner() + MISSING);
    EXPECT_EQ(read_file(dir / "work/keep.txt"), "kept");
    // Nothing else is left in it, and it stays.
    size_t entries = 0;
    // The iterator skips "." and "..", so a count of one means that keep.txt is alone.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "work")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// Decompression does not examine the directory either: in CASES, "-d" with "-t afile" passes over
// the regular file and stops at the missing input.
TEST(CommandLine, DecompressionLeavesTheTemporaryDirectoryAlone) {
    ScratchDir dir;
    RunResult run = run_dorvik({"-d", "-o", "x", "missing.fq"}, dir.path());
    EXPECT_EQ(run.err, banner() + MISSING);
    struct stat info;
    EXPECT_NE(stat((dir / "__temp__").c_str(), &info), 0);
}

TEST(Help, IsWrittenWithCrLfLineEndsAndAllSections) {
    ScratchDir dir;
    RunResult run = run_dorvik({"--help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, banner());
    const std::string& help = run.out;
    ASSERT_GE(help.size(), 2u);
    EXPECT_EQ(help.find('\0'), std::string::npos);
    EXPECT_EQ(help.compare(help.size() - 2, 2, "\r\n"), 0);
    for (size_t i = 0; i < help.size(); ++i) {
        if (help[i] == '\n') {
            ASSERT_TRUE(i > 0 && help[i - 1] == '\r') << "bare LF at " << i;
        }
        if (help[i] == '\r') {
            ASSERT_TRUE(i + 1 < help.size() && help[i + 1] == '\n') << "bare CR at " << i;
        }
    }

    // Sections and option groups, in this order.
    const std::vector<std::string> in_order = {
        "NAME\r\n",
        "\tDORVIK - tool for compressing FASTQ files.\r\n",
        "SYNOPSIS\r\n",
        "\tdorvik [OPTION]... -o [OUTPUT] [FILES]...\r\n",
        "DESCRIPTION\r\n",
        ".dorvikn (read names), .dorvikr (reads) and .dorvikq (qualities)",
        "\tMandatory parameters:\r\n",
        "\t-o, --output [output]\r\n",
        "(\"dorvik -d -o -\")",
        "\tShared arguments (both for compression and decompression):\r\n",
        "\t-b, --file-buffer-size [size][MG]\r\n",
        "\t\tDefault: 128M\r\n",
        "\t-r, --paired-end\r\n",
        "\t\tFile name Example: XX_1.fq XX_2.fq\r\n",
        "\t-S, --split-reads [count]\r\n",
        "\t-n, --skip-names [library]\r\n",
        "library.0, library.1, ....\r\n",
        "\t-i, --interleaved\r\n",
        "\tUtility arguments:\r\n",
        "\t-h, --help\r\n",
        "\t-v, --version\r\n",
        "\t-q, --quiet\r\n",
        "\tDecompression arguments:\r\n",
        "\t-d, --decompress\r\n",
        "\t-z, --gzip\r\n",
        "\tCompression arguments:\r\n",
        "\t-B, --bucket-set-size [size][MG]\r\n",
        "\t\tDefault: 4G\r\n",
        "\t-c, --compression [mode]\r\n",
        "\t\tno   - No compression\r\n",
        "\t\tgz   - gzip compression level 6\r\n",
        "\t\tpigz - parallelized gzip\r\n",
        "\t\tbz   - bzip2 compression\r\n",
        "\t\tzstd - zstd compression, long-distance matching\r\n",
        "\t\tmax  - strongest: context models per stream\r\n",
        "\t\tDefault: gz if thread count is 1; otherwise pigz\r\n",
        "\t-p, --lossy-percentage [percentage]\r\n",
        "\t\tDefault: 0 (no lossy)\r\n",
        "\t-s, --sample-size [count]\r\n",
        "\t\tDefault: 100000\r\n",
        "\t-t, --temp-directory [directory]\r\n",
        "\t\tDefault: __temp__\r\n",
        "\t-T, --threads [count]\r\n",
        "\r\nAUTHOR\r\n\tThe dorvik authors.\r\n",
        "\r\nREPORTING BUGS\r\n",
        "\r\nCOPYRIGHT\r\n\tCopyright (C) 2026-2027 the dorvik authors. MIT licence (see "
        "LICENSE).\r\n",
    };
    EXPECT_EQ(help.compare(0, 6, "NAME\r\n"), 0);
    size_t at = 0;
    for (const std::string& piece : in_order) {
        size_t found = help.find(piece, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
        at = found + piece.size();
    }
}

// Help normally ends with status 0, so a failed write has to change the status as well as print a
// message.
TEST(Help, FailureToWriteItIsAnError) {
    ScratchDir dir;
    // Writes to /dev/full fail with "no space left on device". With buffered output that error may
    // not appear until the flush, so checking only the individual print calls could miss it.
    RunResult run = run_dorvik({"-h"}, dir.path(), 022, "/dev/full");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, banner() + "(ERROR) Cannot write the help text to standard output.\n");
}

}  // namespace
