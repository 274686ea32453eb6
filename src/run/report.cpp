#include "run/report.h"

#include <string>

void format_duration(char* out, size_t size, int64_t seconds) {
    if (seconds < 0) seconds = 0;  // a clock set back during the run
    std::snprintf(out, size, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
}

void write_statistics(FILE* out, const RunFigures& figures) {
    const double total = static_cast<double>(figures.total_reads);
    const double bucketed =
        figures.total_reads > 0
            ? 100.0 * static_cast<double>(figures.total_reads - figures.unbucketed_reads) / total
            : 0.0;
    const double factor = figures.output_bytes > 0 ? static_cast<double>(figures.input_bytes) /
                                                         static_cast<double>(figures.output_bytes)
                                                   : 0.0;
    char elapsed[64];
    char compression[64];
    format_duration(elapsed, sizeof elapsed, figures.elapsed_seconds);
    format_duration(compression, sizeof compression, figures.compression_seconds);

    std::fprintf(out, "Statistics:\n");
    std::fprintf(out, "\tTotal number of reads: %lld\n",
                 static_cast<long long>(figures.total_reads));
    std::fprintf(out, "\tRead length: first end %d\n", figures.read_length[0]);
    if (figures.paired) std::fprintf(out, "\t             second end %d\n", figures.read_length[1]);
    std::fprintf(out, "\tUnbucketed reads count: %d, bucketed percentage %.2lf\n",
                 figures.unbucketed_reads, bucketed);
    std::fprintf(out, "\tLossy percentage: %d\n", figures.lossy_percentage);
    std::fprintf(out, "\tTime elapsed: %s\n", elapsed);
    std::fprintf(out, "\tCompression time: %s\n", compression);
    // Input sizes are divided by 1024 * 1024.4, output sizes by 2^20; the factor is the ratio of
    // the raw byte counts.
    std::fprintf(out, "\tOriginal size: %.2lfM, new size: %.2lfM, compression factor: %.2lf\n",
                 static_cast<double>(figures.input_bytes) / 1048985.6,
                 static_cast<double>(figures.output_bytes) / 1048576.0, factor);
    if (!figures.input_compressed) return;
    // Against the data itself: what the factor of a gzip input file cannot tell.
    const double data_factor = figures.output_bytes > 0
                                   ? static_cast<double>(figures.input_data_bytes) /
                                         static_cast<double>(figures.output_bytes)
                                   : 0.0;
    std::fprintf(out, "\tInput is compressed; uncompressed size: %.2lfM\n",
                 static_cast<double>(figures.input_data_bytes) / 1048576.0);
    std::fprintf(out, "\tCompression factor against the uncompressed size: %.2lf\n", data_factor);
}

void write_exact_digests(FILE* out, const ExactDigests& digests, bool interleaved) {
    // The values `md5sum` prints for the input texts.
    char hex[33];
    if (digests.count == 1) {
        md5_hex(digests.md5[0], hex);
        std::fprintf(out, "\tMD5 of the %s: %s\n", interleaved ? "interleaved input" : "input",
                     hex);
    } else if (digests.count == 2) {
        md5_hex(digests.md5[0], hex);
        std::fprintf(out, "\tMD5 of the first-end input: %s\n", hex);
        md5_hex(digests.md5[1], hex);
        std::fprintf(out, "\tMD5 of the second-end input: %s\n", hex);
    }
}

void write_losses(FILE* out, const RunLosses& losses) {
    const RecordChanges& changes = losses.changes;
    if (losses.lossy_percentage > 0) {
        const double share = losses.quality_values > 0
                                 ? 100.0 * static_cast<double>(changes.lossy_qualities) /
                                       static_cast<double>(losses.quality_values)
                                 : 0.0;
        std::fprintf(out, "\tQuality values changed by -p %d: %lld of %lld (%.2f%%)\n",
                     losses.lossy_percentage, static_cast<long long>(changes.lossy_qualities),
                     static_cast<long long>(losses.quality_values), share);
    }
    std::string lost = "the order of the reads";
    if (!losses.keep_names) {
        lost += ", the read names";
    } else {
        if (changes.names_cut > 0)
            lost += ", the text after the first space of " + std::to_string(changes.names_cut) +
                    (changes.names_cut == 1 ? " name" : " names");
        if (losses.paired) lost += ", the second end's names";
    }
    if (changes.n_qualities > 0)
        lost += ", the quality of " + std::to_string(changes.n_qualities) +
                (changes.n_qualities == 1 ? " N base" : " N bases");
    if (changes.lossy_qualities > 0)
        lost += ", " + std::to_string(changes.lossy_qualities) + " quality values (-p)";
    lost += ", the text's layout (line ends, '+' lines, blank lines)";
    const char* keeper =
        !losses.keep_names || losses.lossy_percentage > 0 ? "-x (without -n and -p)" : "-x";
    std::fprintf(out, "\tNot kept: %s; %s keeps all of it\n", lost.c_str(), keeper);
}
