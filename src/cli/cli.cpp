// Entry point: banner, option parsing, validation of settings and input files, and the hand-over
// to the compression run or the decompressor.
#include "cli/cli.h"

#include <fcntl.h>
#include <getopt.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "archive/archive.h"
#include "base/run_guard.h"
#include "base/settings.h"
#include "max/max_codec.h"
#include "restore/restore.h"
#include "stream/stream.h"

namespace {

constexpr uint64_t MIN_BUCKET_SET_SIZE = uint64_t{1} << 20;

const char* const VERSION = "1.3";

// Longest text a TEXT_SIZE buffer holds.
constexpr size_t TEXT_MAX = TEXT_SIZE - 1;

// "dorvik <version>" on standard output, for scripts and tools that record versions.
[[noreturn]] void print_version() {
    if (std::printf("dorvik %s\n", VERSION) < 0 || std::fflush(stdout) != 0)
        fatal("Cannot write the version to standard output.\n");
    std::exit(0);
}

// Threads beyond this are refused: every worker holds its own batch slots and buffers, and far
// more workers than processors only cost memory.
constexpr int64_t MAX_THREADS = 1024;
// Every stream holds a buffer of -b bytes and a run keeps a dozen of them.
constexpr int64_t MAX_BUFFER_SIZE = int64_t{1} << 30;
constexpr int64_t MAX_BUCKET_SET_SIZE = int64_t{1} << 40;

// The option as the user wrote it ("-T" or "--threads"), for messages.
const char* option_words(int opt);

[[noreturn]] void refuse_value(int opt, const char* text, const char* expected) {
    fatal("%s takes %s, not '%s'. See dorvik --help.\n", option_words(opt), expected, text);
}

// A whole decimal number from `low` to `high`: digits only, an optional leading '-', nothing
// before or after them.
int64_t parse_whole(int opt, const char* text, int64_t low, int64_t high) {
    char expected[96];
    std::snprintf(expected, sizeof expected, "a whole number from %lld to %lld",
                  static_cast<long long>(low), static_cast<long long>(high));
    const char* digits = text[0] == '-' ? text + 1 : text;
    if (digits[0] < '0' || digits[0] > '9') refuse_value(opt, text, expected);
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value < low || value > high)
        refuse_value(opt, text, expected);
    return value;
}

// A size: a whole number of mebibytes (M) or gibibytes (G) from `low` to `high` bytes.
int64_t parse_size_option(int opt, const char* text, int64_t low, int64_t high) {
    char expected[128];
    std::snprintf(expected, sizeof expected,
                  "a size from %lldM to %lldG (a whole number ending in M or G)",
                  static_cast<long long>(low >> 20), static_cast<long long>(high >> 30));
    size_t length = std::strlen(text);
    int64_t factor = 0;
    if (length > 1 && text[length - 1] == 'G') factor = int64_t{1} << 30;
    if (length > 1 && text[length - 1] == 'M') factor = int64_t{1} << 20;
    if (factor == 0) refuse_value(opt, text, expected);
    int64_t count = 0;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (text[i] < '0' || text[i] > '9' || count > high / factor)
            refuse_value(opt, text, expected);
        count = count * 10 + (text[i] - '0');
    }
    if (count > high / factor || count * factor < low) refuse_value(opt, text, expected);
    return count * factor;
}

// Copies an option argument into a settings text field; a longer text would be cut there and
// name another file.
void copy_text(int opt, char* field, const char* text) {
    if (std::strlen(text) > TEXT_MAX)
        fatal("%s takes at most %zu characters. See dorvik --help.\n", option_words(opt), TEXT_MAX);
    std::snprintf(field, TEXT_SIZE, "%s", text);
}

int32_t parse_mode(const char* word) {
    const StreamMode* mode = stream_mode_by_word(word);
    if (mode != nullptr) return mode->value;
    fatal("Unknown compression mode. See help for details.\n");
}

bool path_exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

// The folder the outputs of prefix `prefix` go to must exist and take new files; finding that
// out after the main pass would waste the whole run.
void check_output_folder(const char* prefix) {
    std::string folder = prefix;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    struct stat info;
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        fatal("Output folder %s (of -o %s) does not exist.\n", folder.c_str(), prefix);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        fatal("Cannot write into the output folder %s (of -o %s): %s\n", folder.c_str(), prefix,
              std::strerror(errno));
}

// The pigz started by check_pigz_starts, until pigz_check_finish reaps it.
pid_t pigz_check_child = 0;

// gzip output on more than one worker goes through pigz children; a pigz that cannot be started
// is found before the main pass instead of after it. Only the start is checked: the child, which
// reads an empty input, is reaped later by pigz_check_finish, so that the run does not wait for
// it before its work begins.
void check_pigz_starts() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    char program[] = "pigz";
    char to_stdout[] = "-c";
    char* arguments[] = {program, to_stdout, nullptr};
    pid_t child = 0;
    child_fork_begin();
    int error = posix_spawnp(&child, program, &actions, &attributes, arguments, environ);
    child_fork_end(error == 0 ? child : 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        fatal(
            "Cannot start pigz (needed for -c pigz and for -c gz with more than one thread): %s\n",
            std::strerror(error));
    pigz_check_child = child;
}

// Where the name of a first-end file shows its end, the last place in the file name (not the
// folder) that holds one of `marks`; npos when none does.
size_t last_mark(const std::string& path, const char* const* marks, size_t mark_count,
                 size_t* which) {
    const size_t slash = path.rfind('/');
    const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    size_t best = std::string::npos;
    for (size_t m = 0; m < mark_count; ++m) {
        size_t at = path.rfind(marks[m]);
        if (at != std::string::npos && at >= name_start &&
            (best == std::string::npos || at > best)) {
            best = at;
            *which = m;
        }
    }
    return best;
}

const char* const ILLUMINA_MARKS[] = {"_R1_", "_R1."};
const char* const NUMBER_MARKS[] = {"_1.", ".1."};

// The second-end name the patterns give: Illumina's _R1_ / _R1. first, then _1. / .1.; empty
// when the name holds neither.
std::string patterned_second_end(const std::string& path) {
    size_t which = 0;
    size_t at = last_mark(path, ILLUMINA_MARKS, 2, &which);
    if (at != std::string::npos) return path.substr(0, at) + "_R2" + path.substr(at + 3);
    at = last_mark(path, NUMBER_MARKS, 2, &which);
    if (at != std::string::npos) return path.substr(0, at + 1) + "2" + path.substr(at + 2);
    return "";
}

bool same_file(const char* a, const char* b) {
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Settles the second-end file of first-end file `path` of a -r compression and records it.
void settle_second_end(const char* path) {
    const std::string patterned = patterned_second_end(path);
    const char* last_one = paired_name(path);
    const std::string by_last_one = last_one != nullptr ? last_one : "";
    std::string partner;
    if (!patterned.empty()) {
        if (!path_exists(patterned.c_str())) {
            // The last '1' of a name such as S1_L001_R1_001.fastq names another file of the same
            // end (S1_L001_R1_002.fastq), never the second end.
            if (!by_last_one.empty() && by_last_one != patterned &&
                path_exists(by_last_one.c_str()))
                fatal(
                    "Cannot find the second-end file of %s: %s does not exist, and %s is not "
                    "taken, as it is another file of the first end. Name both files after -r.\n",
                    path, patterned.c_str(), by_last_one.c_str());
            fatal("File %s does not exist or it is not accessible.\n", patterned.c_str());
        }
        partner = patterned;
    } else {
        if (by_last_one.empty())
            fatal(
                "Cannot get file name for paired end for file %s. File should contain character "
                "1.\n",
                path);
        if (!path_exists(by_last_one.c_str()))
            fatal("File %s does not exist or it is not accessible.\n", by_last_one.c_str());
        partner = by_last_one;
    }
    if (partner.size() > TEXT_MAX)
        fatal("File name %.64s... is longer than %zu characters.\n", partner.c_str(), TEXT_MAX);
    if (same_file(path, partner.c_str()))
        fatal("%s cannot be the second end of itself. Name both files after -r.\n", path);
    second_end_set(path, partner.c_str());
}

// A name that marks a first-end file (_R1_, _R1., _1., .1.).
bool marks_first_end(const char* path) {
    size_t which = 0;
    return last_mark(path, ILLUMINA_MARKS, 2, &which) != std::string::npos ||
           last_mark(path, NUMBER_MARKS, 2, &which) != std::string::npos;
}

// "-" names standard input, which holds one input and can be read only once.
bool is_standard_input(const char* path) { return std::strcmp(path, "-") == 0; }

// Files whose names mark them as the two ends of one pair (S1_R1_001.fq and S1_R2_001.fq,
// x_1.fq and x_2.fq) given without -r or -i would become one single-end run, the mates' pairing
// lost for good: such a command line is refused, naming -r.
void refuse_unpaired_ends(char** files, int count) {
    // Besides the marks -r reads, sample.R1.fastq and sample.R1_001.fastq name first ends too.
    const char* const dotted_marks[] = {".R1.", ".R1_"};
    for (int i = 0; i < count; ++i) {
        std::string second = patterned_second_end(files[i]);
        size_t which = 0;
        const size_t dotted = last_mark(files[i], dotted_marks, 2, &which);
        if (second.empty() && dotted != std::string::npos)
            second = std::string(files[i]).replace(dotted + 2, 1, "2");
        if (second.empty()) continue;
        for (int j = 0; j < count; ++j) {
            if (j == i || is_standard_input(files[j])) continue;
            if (second != files[j] && !same_file(second.c_str(), files[j])) continue;
            // Joined compressed files stay compressed: the joined name keeps their ending.
            const char* ending = "";
            for (const char* compressed : {".gz", ".bz2", ".xz", ".zst"}) {
                const size_t length = std::strlen(compressed);
                const size_t name_length = std::strlen(files[i]);
                if (name_length > length &&
                    std::strcmp(files[i] + name_length - length, compressed) == 0)
                    ending = compressed;
            }
            fatal(
                "%s and %s are named as the two ends of one pair, but -r is not given: they "
                "would be stored as one single-end run and the pairing of the mates lost. Give "
                "-r for paired-end input (dorvik -r -o PREFIX %s %s); to store them as reads of "
                "one end, join them first (cat %s %s > reads.fastq%s).\n",
                files[i], files[j], files[i], files[j], files[i], files[j], ending);
        }
    }
}

// -o takes the start of the output file names; a folder there would give hidden files
// (DIR/.00_1.dorvikr.gz, DIR/.dorvik) that `ls DIR` does not show, so it is refused with the form
// that was meant.
void refuse_folder_prefix(const char* prefix, bool decompress) {
    const size_t length = std::strlen(prefix);
    struct stat info;
    const bool folder = (length > 0 && prefix[length - 1] == '/') ||
                        (stat(prefix, &info) == 0 && S_ISDIR(info.st_mode));
    if (!folder) return;
    const char* slash = length > 0 && prefix[length - 1] == '/' ? "" : "/";
    if (decompress)
        fatal(
            "-o %s is a folder, but -o takes the start of the output file names: give -o "
            "%s%sNAME, which writes %s%sNAME_1.fastq (and NAME_2.fastq for pairs).\n",
            prefix, prefix, slash, prefix, slash);
    fatal(
        "-o %s is a folder, but -o takes the start of the output file names: give -o %s%sNAME, "
        "which writes the run %s%sNAME.dorvik and its files %s%sNAME.00_1.dorvikr.gz and the "
        "rest.\n",
        prefix, prefix, slash, prefix, slash, prefix, slash);
}

// Every other module keeps paths in TEXT_SIZE buffers; a longer name would be cut there and name
// a different file, so it is refused up front.
void check_input_file(const char* path) {
    if (std::strlen(path) > TEXT_MAX)
        fatal("File name %.64s... is longer than %zu characters.\n", path, TEXT_MAX);
    if (!path_exists(path)) fatal("File %s does not exist or it is not accessible.\n", path);
}

// Long options without a letter.
constexpr int OPTION_TEST = 1000;
constexpr int OPTION_JSON = 1001;

// What the run does besides compressing: set by -d, --test, -l.
enum class Action { COMPRESS, DECOMPRESS, TEST, LIST };

struct Choices {
    Action action = Action::COMPRESS;
    bool actions_clash = false;  // more than one of -d, --test, -l
    bool json = false;
    bool all_parts = false;
};

Choices choices;

void choose(Action action) {
    if (choices.action != Action::COMPRESS && choices.action != action)
        choices.actions_clash = true;
    choices.action = action;
}

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"lossy-percentage", required_argument, nullptr, 'p'},
    {"file-buffer-size", required_argument, nullptr, 'b'},
    {"decompress", no_argument, nullptr, 'd'},
    {"compression", required_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"sample-size", required_argument, nullptr, 's'},
    {"interleaved", no_argument, nullptr, 'i'},
    {"interleave", no_argument, nullptr, 'i'},
    {"temp-directory", required_argument, nullptr, 't'},
    {"bucket-set-size", required_argument, nullptr, 'B'},
    {"paired-end", no_argument, nullptr, 'r'},
    {"skip-names", required_argument, nullptr, 'n'},
    {"split-reads", required_argument, nullptr, 'S'},
    {"threads", required_argument, nullptr, 'T'},
    {"version", no_argument, nullptr, 'v'},
    {"list", no_argument, nullptr, 'l'},
    {"all-parts", no_argument, nullptr, 'a'},
    {"test", no_argument, nullptr, OPTION_TEST},
    {"json", no_argument, nullptr, OPTION_JSON},
    {"quiet", no_argument, nullptr, 'q'},
    {"gzip", no_argument, nullptr, 'z'},
    {"exact", no_argument, nullptr, 'x'},
    {nullptr, 0, nullptr, 0},
};

// The leading ':' makes getopt_long report a missing argument as ':' and keep quiet: every
// refusal is written by fatal().
const char SHORT_OPTIONS[] = ":vhp:b:T:dc:o:s:t:B:rin:S:laqzx";

const char* option_words(int opt) {
    static char words[64];
    for (const option& entry : LONG_OPTIONS) {
        if (entry.name != nullptr && entry.val == opt) {
            std::snprintf(words, sizeof words, "-%c (--%s)", opt, entry.name);
            return words;
        }
    }
    std::snprintf(words, sizeof words, "-%c", opt);
    return words;
}

// The option word the parser stopped at: an unknown short option is named by its letter, a long
// one by the word as written (up to any '=').
[[noreturn]] void refuse_option(char** argv, const char* what) {
    const char* word = argv[optind - 1];
    if (optopt != 0 && !(word[0] == '-' && word[1] == '-')) {
        fatal("%s option -%c. See dorvik --help.\n", what, optopt);
    }
    const char* equals = std::strchr(word, '=');
    int length =
        equals != nullptr ? static_cast<int>(equals - word) : static_cast<int>(std::strlen(word));
    if (length > 64) length = 64;
    fatal("%s option %.*s. See dorvik --help.\n", what, length, word);
}

// Whether -q is among the options, looked for before anything is written (the banner comes
// first). The parser proper reads the words again and refuses what is wrong. The
// look runs on a copy of the words, since getopt_long reorders those it is given.
bool quiet_requested(int argc, char** argv) {
    std::vector<char*> words(argv, argv + argc);
    words.push_back(nullptr);
    bool quiet = false;
    const int reported = opterr;
    opterr = 0;
    optind = 0;  // 0 rather than 1: the parser's state of an earlier call is dropped too
    int opt;
    while ((opt = getopt_long(argc, words.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1)
        if (opt == 'q') quiet = true;
    opterr = reported;
    return quiet;
}

// Parses the options into `settings`, acting on each as it is met. Returns the decompress flag;
// getopt_long moves the file names to argv[optind..argc-1].
bool parse_options(int argc, char** argv) {
    bool decompress = false;
    optind = 0;  // a full restart: the look for -q ran the parser before
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                settings.lossy_percentage = static_cast<int32_t>(parse_whole(opt, optarg, 0, 100));
                break;
            case 'b':
                settings.buffer_size = parse_size_option(opt, optarg, 1 << 20, MAX_BUFFER_SIZE);
                break;
            case 'd':
                decompress = true;
                choose(Action::DECOMPRESS);
                break;
            case OPTION_TEST:
                choose(Action::TEST);
                break;
            case 'l':
                choose(Action::LIST);
                break;
            case OPTION_JSON:
                choices.json = true;
                break;
            case 'a':
                choices.all_parts = true;
                break;
            case 'c':
                settings.compression_mode = parse_mode(optarg);
                break;
            case 'o':
                copy_text(opt, settings.output_prefix, optarg);
                break;
            case 's':
                settings.sample_size = static_cast<int32_t>(parse_whole(opt, optarg, 0, INT32_MAX));
                break;
            case 'i':
                settings.interleaved = true;
                break;
            case 't':
                copy_text(opt, settings.temp_dir, optarg);
                break;
            case 'B':
                settings.bucket_set_size =
                    static_cast<uint64_t>(parse_size_option(opt, optarg, 0, MAX_BUCKET_SET_SIZE));
                break;
            case 'r':
                settings.paired = true;
                break;
            case 'n':
                settings.keep_names = false;
                copy_text(opt, settings.library_name, optarg);
                break;
            case 'S':
                settings.split_reads = static_cast<int32_t>(parse_whole(opt, optarg, 0, INT32_MAX));
                break;
            case 'T':
                settings.threads = static_cast<int32_t>(parse_whole(opt, optarg, 0, MAX_THREADS));
                // 0: one worker per available processor.
                if (settings.threads == 0) settings.threads = available_processors();
                break;
            case 'q':
                settings.quiet = true;
                break;
            case 'z':
                settings.gzip_output = true;
                break;
            case 'x':
                settings.exact = true;
                break;
            case 'v':
                print_version();
            case 'h':
                print_help();
            case ':':
                refuse_option(argv, "Missing argument of");
            default:
                refuse_option(argv, "Unknown");
        }
    }
    return decompress;
}

}  // namespace

void pigz_check_finish() {
    if (pigz_check_child == 0) return;
    int status;
    while (waitpid(pigz_check_child, &status, 0) < 0 && errno == EINTR) {
    }
    child_forget(pigz_check_child);
    pigz_check_child = 0;
}

int validate_settings(char** files, int count, bool decompress) {
    if (settings.interleaved && settings.paired)
        fatal("Interleaved option (-i) cannot be used with paired-end option (-r).\n");
    // Decompression without -o restores the inputs under their recorded names.
    const bool recorded_names = decompress && settings.output_prefix[0] == '\0';
    if (settings.output_prefix[0] == '\0' && !decompress) fatal("No output file specified.\n");
    if (std::strcmp(settings.output_prefix, "-") != 0 && !recorded_names)
        refuse_folder_prefix(settings.output_prefix, decompress);
    if (!settings.keep_names && settings.library_name[0] == '\0')
        fatal("No library name specified.\n");
    if (decompress && count > 1)
        fatal("Too many files specified (decompression onyl supports one file).\n");
    // The decompressor refuses a library name with control characters, and a tab or line feed
    // in it would break the FASTQ name lines.
    for (const char* c = settings.library_name; *c != '\0'; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 32 || byte == 127)
            fatal("Library name (-n) holds the control character %d.\n", byte);
    }
    // The quality scan takes the read length from the first record it examines: with no record
    // examined every read would be refused as being of another length.
    if (!decompress && settings.sample_size < 1) fatal("Sample size must be positive.\n");
    if (std::strcmp(settings.output_prefix, "-") == 0 && !decompress)
        fatal("Standard output (-o -) can be used only when decompressing.\n");
    if (settings.gzip_output && !decompress)
        fatal("gzip FASTQ output (-z) is written only when decompressing.\n");
    if (decompress && settings.split_reads > 0 && output_used_as_is(settings.output_prefix))
        fatal("Output %s is written as it is, so it cannot be split into parts (-S).\n",
              settings.output_prefix);
    // Exact mode gives back every byte: names replaced by a library name and lossy qualities are
    // the opposite. Decompression takes the mode from the archive, so there -x changes nothing.
    if (!decompress && settings.exact && !settings.keep_names)
        fatal("Exact mode (-x) keeps every name; it cannot be combined with -n.\n");
    if (!decompress && settings.exact && settings.lossy_percentage != 0)
        fatal("Exact mode (-x) keeps every quality; it cannot be combined with -p.\n");
    // Without a file name a compression run has nothing to read and the decompressor would be
    // handed the last option word instead.
    if (count == 0) fatal("No input file specified.\n");

    // A temporary set holds at least a mebibyte: below that a run would write one set (and
    // four to six files) per handful of reads, and merging them would take far longer than the
    // run itself. The memory it bounds is small beside the automaton's.
    if (!decompress && settings.bucket_set_size < MIN_BUCKET_SET_SIZE)
        settings.bucket_set_size = MIN_BUCKET_SET_SIZE;

    // With two or more workers gzip output is written through pigz, with one through zlib.
    if (settings.threads > 1 && settings.compression_mode == MODE_GZIP)
        settings.compression_mode = MODE_PIGZ;

    if (!decompress && !settings.paired && !settings.interleaved)
        refuse_unpaired_ends(files, count);

    // The run's own folder inside -t: runs that share -t never see each other's files.
    if (!decompress) temp_area_create(settings.temp_dir, settings.temp_dir);

    // -r with two names: the first end, then the second, unless the second is named as a
    // first-end file itself (then each is a first-end file whose second end is found by name).
    bool named_pair = false;
    if (!decompress && settings.paired && count == 2 && !marks_first_end(files[1]) &&
        !is_standard_input(files[0]) && !is_standard_input(files[1])) {
        check_input_file(files[0]);
        check_input_file(files[1]);
        if (same_file(files[0], files[1]))
            fatal("%s cannot be the second end of itself. Name both files after -r.\n", files[0]);
        second_end_set(files[0], files[1]);
        named_pair = true;
        count = 1;
    }
    int standard_inputs = 0;
    for (int i = 0; i < count; ++i) {
        if (!decompress && is_standard_input(files[i])) {
            if (++standard_inputs > 1)
                fatal("Standard input (-) can be given only once: it is read only once.\n");
            if (settings.paired && !settings.interleaved)
                fatal(
                    "Standard input (-) cannot be an end of paired files (-r): name both files, "
                    "for pipes as <(command).\n");
            continue;
        }
        check_input_file(files[i]);
        run_input_add(files[i]);
        if (!decompress && settings.paired) {
            // Given as the second file of a named pair, or found from the first file's name.
            if (!named_pair) settle_second_end(files[i]);
            check_input_file(second_end_file(files[i]));
            run_input_add(second_end_file(files[i]));
            continue;
        }
        // A run description names the second-end files itself.
        bool needs_partner = settings.paired || (decompress && settings.interleaved);
        if (decompress && run_has_description(files[i])) needs_partner = false;
        if (!needs_partner) continue;
        const char* partner = paired_name(files[i]);
        if (partner == nullptr)
            fatal(
                "Cannot get file name for paired end for file %s. File should contain character "
                "1.\n",
                files[i]);
        if (!path_exists(partner))
            fatal("File %s does not exist or it is not accessible.\n", partner);
        run_input_add(partner);
    }

    if (recorded_names) return count;
    if (std::strcmp(settings.output_prefix, "-") != 0) check_output_folder(settings.output_prefix);
    // One run per prefix: a second run writing the same files at once would leave neither whole.
    if (!(decompress && output_used_as_is(settings.output_prefix))) {
        run_lock(settings.output_prefix);
        check_prefix_outputs(settings.output_prefix, !decompress);
    }
    if (!decompress && settings.compression_mode == MODE_PIGZ) check_pigz_starts();
    return count;
}

namespace {

// operator new that finds no memory, in any thread.
void out_of_memory() {
    fatal("out of memory (the run needs more than the machine or its limits allow)\n");
}

// An exception that no code catches: in a worker thread it would end the program with abort()
// and no message. Memory and threads that ran out are named; anything else is a fault.
[[noreturn]] void uncaught() {
    try {
        std::exception_ptr current = std::current_exception();
        if (current) std::rethrow_exception(current);
    } catch (const std::bad_alloc&) {
        out_of_memory();
    } catch (const std::system_error& error) {
        fatal("out of memory or threads: %s\n", error.what());
    } catch (const std::exception& error) {
        fatal("Internal error: %s\n", error.what());
    } catch (...) {
    }
    fatal("Internal error: an unexpected exception\n");
}

}  // namespace

int dorvik_main(int argc, char** argv) {
    // Each allocator arena reserves 64 MiB of address space, and by default every thread may get
    // one: on clusters that limit virtual memory (ulimit -v) a run of many threads would be
    // refused for address space it never uses. A few arenas serve the program's threads, which
    // allocate little while they work. A MALLOC_ARENA_MAX of the user's own wins.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
    std::set_new_handler(out_of_memory);
    std::set_terminate(uncaught);
    // First, while this is the only thread: every later thread inherits the blocked signals.
    run_guard_install_signals();
    // A closed pipe shows as EPIPE on the write, handled where it happens.
    signal(SIGPIPE, SIG_IGN);
    max_register_backend();
    settings.start_time = static_cast<int32_t>(std::time(nullptr));
    const int32_t processors = available_processors();
    settings.threads = processors - 1;
    const bool quiet = quiet_requested(argc, argv);
    if (!quiet)
        std::fprintf(stderr, "DORVIK %s [OpenMP; available cores=%d]\n", VERSION, processors);

    bool decompress = parse_options(argc, argv);
    if (settings.quiet) silence_messages();
    // A batch holds one record per worker, so at least one worker is needed (a one-processor
    // machine's default is 0).
    if (settings.threads < 1) settings.threads = 1;

    char** files = argv + optind;
    int count = argc - optind;
    if (choices.actions_clash) fatal("Give only one of -d, --test and -l.\n");
    if (choices.json && choices.action != Action::LIST) fatal("--json goes with -l only.\n");
    if (choices.all_parts && choices.action != Action::DECOMPRESS) fatal("-a goes with -d only.\n");
    if (choices.action == Action::TEST || choices.action == Action::LIST) {
        if (count == 0) fatal("No input file specified.\n");
        for (int i = 0; i < count; ++i)
            if (std::strlen(files[i]) > TEXT_MAX)
                fatal("File name %.64s... is longer than %zu characters.\n", files[i], TEXT_MAX);
        int status = choices.action == Action::TEST ? test_runs(files, count)
                                                    : list_runs(files, count, choices.json);
        if (status == 0) std::fprintf(stderr, "Done!\n");
        return status;
    }
    count = validate_settings(files, count, decompress);

    if (decompress)
        decompress_run(argv[argc - 1], settings.output_prefix, choices.all_parts);
    else
        compress_run(files, count, settings.output_prefix);

    run_unlock();
    std::fprintf(stderr, "Done!\n");
    output_guard_clear();
    return 0;
}
