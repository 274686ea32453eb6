// The compression run: automaton, quality scan, main pass with temporary sets, merge, output
// parts, cleaning and the statistics block.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "archive/archive.h"
#include "base/progress.h"
#include "base/run_guard.h"
#include "base/settings.h"
#include "bucket/bucket.h"
#include "cli/cli.h"
#include "core/core.h"
#include "encode/encode.h"
#include "restore/restore.h"
#include "run/report.h"
#include "stream/stream.h"

namespace {

double monotonic_seconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Wall-clock durations of the phases, written after the statistics when DORVIK_PHASE_TIMES is
// set, for the benchmark scripts.
struct PhaseClock {
    static constexpr int MAX_PHASES = 8;
    const char* names[MAX_PHASES];
    double seconds[MAX_PHASES];
    int count = 0;
    double started = monotonic_seconds();

    void lap(const char* name) {
        double now = monotonic_seconds();
        if (count < MAX_PHASES) {
            names[count] = name;
            seconds[count] = now - started;
            ++count;
        }
        started = now;
    }
};

// The -c word of the mode.
const char* mode_name(int32_t mode) {
    const StreamMode* info = stream_mode(mode);
    return info == nullptr ? "max" : info->word;
}

void add_input(RunDescription* description, const char* path) {
    RunInput input;
    input.name = path;
    struct stat info;
    input.size = stat(path, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    description->inputs.push_back(input);
}

}  // namespace

void compress_run(char** files, int count, const char* output_prefix) {
    PhaseClock phases;
    std::fprintf(stderr, "Buffer size: %lldK, bucket storage size: %lldK\n",
                 static_cast<long long>(static_cast<uint64_t>(settings.buffer_size) / 1024),
                 static_cast<long long>(settings.bucket_set_size / 1024));

    // The automaton is built by its own workers while the main thread scans the qualities; the
    // "automaton build" phase is the wait for the build after the scan.
    CoreNode* root = nullptr;
    std::thread builder([&root] { root = core_automaton_build(); });
    std::fprintf(stderr, "Preprocessing FASTQ files ...\n");
    if (settings.interleaved) settings.paired = true;

    QualityProfile profiles[2];
    Stream* inputs = bucket_setup();
    quality_preprocess(&inputs[0], &inputs[1], files[0], profiles);
    phases.lap("quality scan");
    builder.join();
    pigz_check_finish();
    phases.lap("automaton build");

    const PassResult pass = bucket_inputs(files, count, root, profiles);
    phases.lap("main pass");

    std::fprintf(stderr, "Merging results ...\n");
    // Many temporary sets (a large input under a small -B) take a while to merge.
    progress_start("Merging the temporary sets", 0, PROGRESS_TIME);
    if (settings.exact) {
        // Each part of an exact run is merged on its own: a part is a run of input records.
        int32_t first_set = 0;
        for (const ExactPart& part : pass.exact.parts) {
            merge_temp_set_range(first_set, part.end_set - first_set, MERGE_GROUP_SIZE);
            first_set = part.end_set;
        }
    } else {
        merge_temp_sets(pass.set_count, MERGE_GROUP_SIZE);
    }
    progress_end();
    const int64_t merge_end_time = std::time(nullptr);
    phases.lap("merge");
    // Every read is in the merged set or, when the set is held in memory, in the entry arenas:
    // the automaton's memory goes back before the output coders take theirs.
    core_automaton_free(root);
    root = nullptr;

    // A part size of 0 (no -S) or below puts every read into one part.
    const int64_t max_reads = settings.split_reads > 0 ? settings.split_reads : pass.reads;
    // An earlier run into this prefix stays whole until the switch at the end: this run's data
    // files are written under working names, then its description, which is renamed first.
    const std::string description_file = description_path(output_prefix);
    RunDescription description;
    const int64_t output_bytes =
        settings.exact
            ? write_exact_parts(pass, output_prefix, profiles[0].offset, &description)
            : write_output_parts(pass, output_prefix, max_reads, profiles[0].offset, &description);
    phases.lap("output");

    std::fprintf(stderr, "Cleaning ...\n");
    // The run's own folder, and -t when a run created it and no other run works in it.
    temp_area_remove();
    bucket_teardown();
    phases.lap("teardown");

    const int64_t now = std::time(nullptr);
    RunFigures figures;
    figures.total_reads = pass.reads;
    figures.read_length[0] = pass.read_length[0];
    figures.read_length[1] = pass.read_length[1];
    figures.paired = settings.paired;
    figures.unbucketed_reads = pass.unbucketed_reads;
    figures.lossy_percentage = settings.lossy_percentage;
    figures.elapsed_seconds = now - settings.start_time;
    figures.compression_seconds = now - merge_end_time;
    figures.input_bytes = pass.input_bytes;
    figures.output_bytes = output_bytes;
    figures.input_compressed = pass.input_compressed;
    figures.input_data_bytes = pass.input_data_bytes;
    write_statistics(stderr, figures);
    if (settings.exact) {
        write_exact_digests(stderr, pass.digests, settings.interleaved);
    } else {
        RunLosses losses;
        losses.keep_names = settings.keep_names;
        losses.paired = settings.paired;
        losses.lossy_percentage = settings.lossy_percentage;
        losses.quality_values =
            pass.reads * (pass.read_length[0] + (settings.paired ? pass.read_length[1] : 0));
        losses.changes = pass.changes;
        write_losses(stderr, losses);
    }

    description.id = random_run_id();
    description.mode = mode_name(settings.compression_mode);
    description.exact = settings.exact;
    if (settings.exact) {
        const ExactDigests& digests = pass.digests;
        for (int t = 0; t < digests.count; ++t) {
            char hex[33];
            md5_hex(digests.md5[t], hex);
            const char* text = digests.count == 2     ? (t == 0 ? "first-end" : "second-end")
                               : settings.interleaved ? "interleaved"
                                                      : "input";
            description.digests.push_back(std::string(text) + " md5 " + hex);
        }
    }
    description.layout = settings.interleaved ? "interleaved"
                         : settings.paired    ? "paired"
                                              : "single";
    description.ends = settings.paired ? 2 : 1;
    description.names_kept = settings.keep_names;
    if (!settings.keep_names) description.library = settings.library_name;
    description.quality_offset = profiles[0].offset;
    description.reads = pass.reads;
    description.read_length[0] = pass.read_length[0];
    description.read_length[1] = settings.paired ? pass.read_length[1] : 0;
    description.part_reads = settings.split_reads > 0 ? settings.split_reads : 0;
    description.lossy = settings.lossy_percentage;
    description.unbucketed = pass.unbucketed_reads;
    description.original_bytes = pass.input_bytes;
    // Compressed input also records the size of its text, which is what -l and the ratio show.
    if (pass.input_compressed) {
        description.version = 2;
        description.text_bytes = pass.input_data_bytes;
    }
    description.stored_bytes = output_bytes;
    for (int i = 0; i < count; ++i) {
        add_input(&description, files[i]);
        if (settings.paired && !settings.interleaved)
            add_input(&description, second_end_file(files[i]));
    }
    // Files of an earlier run into this prefix that this run does not write (parts beyond its
    // own, a second end, another mode's) go at the switch: from the moment the new description
    // is in place they are refused anyway, and after the renames they are removed.
    const std::vector<std::string> stale = unlisted_run_files(output_prefix, description);
    for (const std::string& path : stale) output_replaces(path.c_str());
    write_run_description(description_file.c_str(), description);
    output_commit_all();
    if (pass.mate_name_mismatches > 0)
        std::fprintf(stderr,
                     "Warning: the mates' names differ in %lld of %lld pairs, the first at %s: "
                     "only the first end's names are stored, so both ends come back with them "
                     "(-x keeps every name as it is)\n",
                     static_cast<long long>(pass.mate_name_mismatches),
                     static_cast<long long>(pass.reads), pass.first_mate_mismatch.c_str());
    if (stale.size() == 1)
        std::fprintf(stderr, "Removed %s, a file of the earlier run into %s\n", stale[0].c_str(),
                     output_prefix);
    else if (stale.size() > 1)
        std::fprintf(stderr, "Removed %zu files of the earlier run into %s, %s to %s\n",
                     stale.size(), output_prefix, stale.front().c_str(), stale.back().c_str());

    if (std::getenv("DORVIK_PHASE_TIMES") != nullptr) {
        for (int i = 0; i < phases.count; ++i)
            std::fprintf(stderr, "\tPhase %s: %.3f s\n", phases.names[i], phases.seconds[i]);
    }
}
