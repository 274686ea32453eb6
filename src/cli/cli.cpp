// Entry point: banner, option parsing, validation of settings and input files, and the hand-over
// to the compression run or the decompressor.
#include "cli/cli.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/settings.h"
#include "output/output.h"
#include "stream/stream.h"

namespace {

const char* const VERSION = "1.3";

// Longest text a TEXT_SIZE buffer holds.
constexpr size_t TEXT_MAX = TEXT_SIZE - 1;

// A decimal number read the way strtol reads it (leading blanks and a sign allowed, reading stops
// at the first non-digit, no digits gives 0), kept in 32 bits.
int32_t parse_number(const char* text) {
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

// Copies an option argument into a settings text field, cut to TEXT_MAX characters.
void copy_text(char* field, const char* text) { std::snprintf(field, TEXT_SIZE, "%s", text); }

int32_t parse_mode(const char* word) {
    if (std::strcmp(word, "no") == 0) return MODE_PLAIN;
    if (std::strcmp(word, "gz") == 0) return MODE_GZIP;
    if (std::strcmp(word, "bz") == 0) return MODE_BZIP2;
    if (std::strcmp(word, "pigz") == 0) return MODE_PIGZ;
    if (std::strcmp(word, "zstd") == 0) return MODE_ZSTD;
    if (std::strcmp(word, "max") == 0) return MODE_MAX;
    fatal("Unknown compression mode. See help for details.\n");
}

bool path_exists(const char* path) {
    struct stat info;
    return stat(path, &info) == 0;
}

// Creates the temporary directory of a compression run if nothing by that name exists yet; an
// existing directory is used as it is, whatever it holds.
void prepare_temp_dir(const char* dir) {
    struct stat info;
    if (stat(dir, &info) != 0) {
        if (mkdir(dir, 0777) != 0) fatal("Cannot create directory %s.\n", dir);
        return;
    }
    if (!S_ISDIR(info.st_mode)) fatal("%s exists, but it should be a directory.\n", dir);
}

// Every other module keeps paths in TEXT_SIZE buffers; a longer name would be cut there and name
// a different file, so it is refused up front.
void check_input_file(const char* path) {
    if (std::strlen(path) > TEXT_MAX)
        fatal("File name %.64s... is longer than %zu characters.\n", path, TEXT_MAX);
    if (!path_exists(path)) fatal("File %s does not exist or it is not accessible.\n", path);
}

const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"lossy-percentage", required_argument, nullptr, 'p'},
    {"file-buffer-size", required_argument, nullptr, 'b'},
    {"decompress", no_argument, nullptr, 'd'},
    {"compression", required_argument, nullptr, 'c'},
    {"output", required_argument, nullptr, 'o'},
    {"sample-size", required_argument, nullptr, 's'},
    {"interleave", no_argument, nullptr, 'i'},
    {"temp-directory", required_argument, nullptr, 't'},
    {"bucket-set-size", required_argument, nullptr, 'B'},
    {"paired-end", no_argument, nullptr, 'r'},
    {"skip-names", required_argument, nullptr, 'n'},
    {"split-reads", required_argument, nullptr, 'S'},
    {"threads", required_argument, nullptr, 'T'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

const char SHORT_OPTIONS[] = "vhp:b:T:dc:o:s:P:t:B:rin:S:";

// Parses the options into `settings`, acting on each as it is met. Returns the decompress flag;
// getopt_long moves the file names to argv[optind..argc-1].
bool parse_options(int argc, char** argv) {
    bool decompress = false;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                settings.lossy_percentage = parse_number(optarg);
                break;
            case 'b':
                settings.buffer_size = parse_size(optarg);
                break;
            case 'd':
                decompress = true;
                break;
            case 'c':
                settings.compression_mode = parse_mode(optarg);
                break;
            case 'o':
                copy_text(settings.output_prefix, optarg);
                break;
            case 's':
                settings.sample_size = parse_number(optarg);
                break;
            case 'i':
                settings.interleaved = true;
                break;
            case 't':
                copy_text(settings.temp_dir, optarg);
                break;
            case 'B':
                settings.bucket_set_size = static_cast<uint64_t>(parse_size(optarg));
                break;
            case 'r':
                settings.paired = true;
                break;
            case 'n':
                settings.keep_names = false;
                copy_text(settings.library_name, optarg);
                break;
            case 'S':
                settings.split_reads = parse_number(optarg);
                break;
            case 'T':
                settings.threads = parse_number(optarg);
                break;
            case 'v':
                std::exit(0);
            default:
                // -h, -P, an unknown option, or a missing argument (getopt_long has already
                // written its diagnostic for the last two).
                print_help();
        }
    }
    return decompress;
}

}  // namespace

int64_t parse_size(const char* text) {
    size_t length = std::strlen(text);
    int64_t factor = 0;
    if (length > 0 && text[length - 1] == 'G') factor = 1073741824;
    if (length > 0 && text[length - 1] == 'M') factor = 1048576;
    if (factor == 0) fatal("Size parameter must be ended with G or M.\n");
    // strtol stops at the suffix letter, so the number is read from the whole argument.
    return static_cast<int64_t>(parse_number(text)) * factor;
}

void validate_settings(char** files, int count, bool decompress) {
    if (settings.interleaved && settings.paired)
        fatal("Interleaved option (-i) cannot be used with paired-end option (-r).\n");
    if (settings.output_prefix[0] == '\0') fatal("No output file specified.\n");
    if (!settings.keep_names && settings.library_name[0] == '\0')
        fatal("No library name specified.\n");
    if (decompress && count > 1)
        fatal("Too many files specified (decompression onyl supports one file).\n");
    if (settings.lossy_percentage < 0 || settings.lossy_percentage > 100)
        fatal("Percentage must be in range [0,100].\n");
    // Every stream needs a buffer to work with; a negative part size has no meaning.
    if (settings.buffer_size <= 0) fatal("Buffer size must be positive.\n");
    if (settings.split_reads < 0) fatal("Split read count must not be negative.\n");
    // The quality scan takes the read length from the first record it examines: with no record
    // examined every read would be refused as being of another length.
    if (!decompress && settings.sample_size < 1) fatal("Sample size must be positive.\n");
    if (std::strcmp(settings.output_prefix, "-") == 0 && !(decompress && settings.interleaved))
        fatal("stdout can be only used with interleaved files in decompression mode.\n");
    // Without a file name a compression run has nothing to read and the decompressor would be
    // handed the last option word instead.
    if (count == 0) fatal("No input file specified.\n");

    // With two or more workers gzip output is written through pigz, with one through zlib.
    if (settings.threads > 1 && settings.compression_mode == MODE_GZIP)
        settings.compression_mode = MODE_PIGZ;

    if (!decompress) prepare_temp_dir(settings.temp_dir);

    bool needs_partner = settings.paired || (decompress && settings.interleaved);
    for (int i = 0; i < count; ++i) {
        check_input_file(files[i]);
        if (!needs_partner) continue;
        const char* partner = paired_name(files[i]);
        if (partner == nullptr)
            fatal(
                "Cannot get file name for paired end for file %s. File should contain character "
                "1.\n",
                files[i]);
        if (!path_exists(partner))
            fatal("File %s does not exist or it is not accessible.\n", partner);
    }
}

int dorvik_main(int argc, char** argv) {
    settings.start_time = static_cast<int32_t>(std::time(nullptr));
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    if (processors < 1) processors = 1;
    settings.threads = static_cast<int32_t>(processors - 1);
    std::fprintf(stderr, "DORVIK %s [OpenMP; available cores=%d]\n", VERSION,
                 static_cast<int>(processors));

    bool decompress = parse_options(argc, argv);
    // A batch holds one record per worker, so at least one worker is needed (a one-processor
    // machine's default is 0).
    if (settings.threads < 1) settings.threads = 1;

    char** files = argv + optind;
    int count = argc - optind;
    validate_settings(files, count, decompress);

    if (decompress)
        decompress_run(argv[argc - 1], settings.output_prefix);
    else
        compress_run(files, count, settings.output_prefix);

    std::fprintf(stderr, "Done!\n");
    output_guard_clear();
    return 0;
}
