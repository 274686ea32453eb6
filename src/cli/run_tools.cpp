// --test and -l: checking whole runs and listing what they hold.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/settings.h"
#include "cli/cli.h"
#include "restore/restore.h"
#include "run/run_description.h"

namespace {

// The first line of a fault message, for the one line per run.
std::string first_line(const std::string& text) {
    // Without a line break find gives npos and substr takes the whole text. "A\nB\n" becomes "A",
    // which keeps the report of test_runs to one line per run.
    std::string line = text.substr(0, text.find('\n'));
    // The result must not be empty, since check_in_child's caller takes an empty string to mean
    // that the run is whole.
    return line.empty() ? "the check failed without a message" : line;
}

// Runs test_run(path) in a child, so that a fault (which ends the process) ends only that run's
// check. Returns the fault's message, or "" when the run is whole.
std::string check_in_child(const std::vector<std::string>& files) {
    const char* path = files[0].c_str();
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        fatal("Cannot create a pipe for checking %s: %s\n", path, std::strerror(errno));
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child < 0) fatal("Cannot start the check of %s: %s\n", path, std::strerror(errno));
    if (child == 0) {
        close(pipe_ends[0]);
        set_fatal_copy(pipe_ends[1]);
        test_run(files);
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string message;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
        if (got > 0) {
            message.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;
    }
    close(pipe_ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            fatal("Cannot wait for the check of %s: %s\n", path, std::strerror(errno));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFSIGNALED(status))
        return "the check ended with signal " + std::to_string(WTERMSIG(status));
    return first_line(message);
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // The bytes must be unsigned: as negative values, those from 0x80 up would pass the test for
    // control characters. They are copied unchanged, so UTF-8 names stay as they are.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Original size over stored size, so 1000 bytes kept in 250 give 4. With nothing stored it returns
// 0 and avoids the division.
double ratio(const RunDescription& d) {
    return d.stored_bytes > 0
               ? static_cast<double>(run_text_bytes(d)) / static_cast<double>(d.stored_bytes)
               : 0.0;
}

int64_t part_end_bytes(const RunPartEnd& end) {
    int64_t bytes = 0;
    for (const RunFileEntry& f : end.files) bytes += f.size;
    return bytes;
}

// Version 0 marks facts read from the headers, where only the number of ends is known and the
// layout is not consulted. With a description, any layout other than the two paired ones reads as
// single-end.
std::string ends_text(const RunDescription& d) {
    if (d.version == 0)
        return d.ends == 2 ? "2 (from two files or interleaved: not known without a description)"
                           : "1";
    if (d.layout == "paired") return "2 (paired, two input files)";
    if (d.layout == "interleaved") return "2 (paired, interleaved)";
    return "1 (single-end)";
}

void write_table(FILE* out, const std::string& file, const RunDescription& d) {
    const bool described = d.version > 0;
    std::fprintf(out, "run             %s\n", file.c_str());
    if (described) {
        std::fprintf(out, "format version  %d\n", d.version);
        std::fprintf(out, "run identity    %s\n", d.id.c_str());
    } else {
        std::fprintf(out, "format version  none: no run description, this part from its headers\n");
    }
    std::fprintf(out, "mode            %s\n", d.mode.c_str());
    std::fprintf(out, "exact           %s\n", d.exact ? "yes" : "no");
    std::fprintf(out, "ends            %s\n", ends_text(d).c_str());
    if (d.names_kept)
        std::fprintf(out, "names           kept\n");
    else
        std::fprintf(out, "names           replaced by library %s\n", d.library.c_str());
    std::fprintf(out, "reads           %lld\n", static_cast<long long>(d.reads));
    if (d.ends == 2)
        std::fprintf(out, "read length     %d and %d\n", d.read_length[0], d.read_length[1]);
    else
        std::fprintf(out, "read length     %d\n", d.read_length[0]);
    // A part_reads of 0 means no limit per part was recorded, so only the count is shown.
    if (d.part_reads > 0)
        std::fprintf(out, "parts           %zu (at most %lld reads each)\n", d.parts.size(),
                     static_cast<long long>(d.part_reads));
    else
        std::fprintf(out, "parts           %zu\n", d.parts.size());
    if (described) std::fprintf(out, "lossy           %d%%\n", d.lossy);
    if (described)
        std::fprintf(out, "original        %lld bytes\n",
                     static_cast<long long>(run_text_bytes(d)));
    // A negative text_bytes leaves this row out; otherwise original_bytes is the size of the
    // inputs as they were given.
    if (described && d.text_bytes >= 0)
        std::fprintf(out, "  compressed    %lld bytes, as given\n",
                     static_cast<long long>(d.original_bytes));
    if (!described) std::fprintf(out, "original        unknown\n");
    for (const RunInput& input : d.inputs)
        std::fprintf(out, "  input         %s, %lld bytes\n", input.name.c_str(),
                     static_cast<long long>(input.size));
    std::fprintf(out, "stored          %lld bytes\n", static_cast<long long>(d.stored_bytes));
    if (described) std::fprintf(out, "ratio           %.2f\n", ratio(d));
    if (described && d.digests.empty()) std::fprintf(out, "digests         none\n");
    for (const std::string& digest : d.digests)
        std::fprintf(out, "digest          %s\n", digest.c_str());
    // Parts count from 0 and ends from 1: the first row of a run starts with 00 and 1.
    std::fprintf(out, "\npart  end  reads       length  stored bytes\n");
    for (size_t p = 0; p < d.parts.size(); ++p)
        for (size_t e = 0; e < d.parts[p].size(); ++e)
            std::fprintf(out, "%02zu    %zu    %-10lld  %-6d  %lld\n", p, e + 1,
                         static_cast<long long>(d.parts[p][e].reads), d.parts[p][e].read_length,
                         static_cast<long long>(part_end_bytes(d.parts[p][e])));
}

// Gives the facts of write_table as one object. What the headers cannot tell becomes null, so
// those keys stay present; "file" and "compressed_input_bytes" appear only when they apply.
std::string json_run(const std::string& file, const RunDescription& d) {
    const bool described = d.version > 0;
    std::string j = "{\"description\":" + (described ? json_string(file) : std::string("null"));
    if (!described) j += ",\"file\":" + json_string(file);
    j += ",\"format_version\":" + (described ? std::to_string(d.version) : std::string("null"));
    j += ",\"run_id\":" + (described ? json_string(d.id) : std::string("null"));
    j += ",\"mode\":" + json_string(d.mode);
    j += std::string(",\"exact\":") + (d.exact ? "true" : "false");
    j += ",\"layout\":" + (described ? json_string(d.layout) : std::string("null"));
    j += ",\"ends\":" + std::to_string(d.ends);
    j += std::string(",\"names_kept\":") + (d.names_kept ? "true" : "false");
    j += ",\"library\":" + (d.names_kept ? std::string("null") : json_string(d.library));
    j += ",\"quality_offset\":" + std::to_string(d.quality_offset);
    j += ",\"reads\":" + std::to_string(d.reads);
    j += ",\"read_length\":[" + std::to_string(d.read_length[0]);
    if (d.ends == 2) j += "," + std::to_string(d.read_length[1]);
    const std::string unknown = "null";
    j += "],\"part_reads\":" + (described ? std::to_string(d.part_reads) : unknown);
    j += ",\"lossy_percentage\":" + (described ? std::to_string(d.lossy) : unknown);
    j += ",\"unbucketed_reads\":" + (described ? std::to_string(d.unbucketed) : unknown);
    j += ",\"original_bytes\":" +
         (described ? std::to_string(run_text_bytes(d)) : std::string("null"));
    if (d.text_bytes >= 0) j += ",\"compressed_input_bytes\":" + std::to_string(d.original_bytes);
    j += ",\"stored_bytes\":" + std::to_string(d.stored_bytes);
    char number[32];
    std::snprintf(number, sizeof number, "%.4f", ratio(d));
    j += std::string(",\"ratio\":") + (described ? number : "null");
    j += ",\"inputs\":[";
    // The comma goes before each element except the first, so an empty list gives []. The lists
    // below follow the same pattern.
    for (size_t i = 0; i < d.inputs.size(); ++i)
        j += std::string(i ? "," : "") + "{\"name\":" + json_string(d.inputs[i].name) +
             ",\"bytes\":" + std::to_string(d.inputs[i].size) + "}";
    j += "],\"parts\":[";
    for (size_t p = 0; p < d.parts.size(); ++p) {
        j += std::string(p ? "," : "") + "{\"part\":" + std::to_string(p) + ",\"ends\":[";
        for (size_t e = 0; e < d.parts[p].size(); ++e) {
            const RunPartEnd& end = d.parts[p][e];
            j += std::string(e ? "," : "") + "{\"end\":" + std::to_string(e + 1) +
                 ",\"reads\":" + std::to_string(end.reads) +
                 ",\"read_length\":" + std::to_string(end.read_length) + ",\"files\":[";
            for (size_t f = 0; f < end.files.size(); ++f) {
                char hash[20];
                // Zero-padded to 16 digits, so 255 ends in ff after 14 zeros. It is written as a
                // string because many JSON readers hold numbers as doubles, which are exact only
                // up to 2^53.
                std::snprintf(hash, sizeof hash, "%016llx",
                              static_cast<unsigned long long>(end.files[f].hash));
                j += std::string(f ? "," : "") + "{\"kind\":\"" + end.files[f].kind +
                     "\",\"name\":" + json_string(end.files[f].name) +
                     ",\"bytes\":" + std::to_string(end.files[f].size) + ",\"xxh3_64\":\"" + hash +
                     "\"}";
            }
            j += "]}";
        }
        j += "]}";
    }
    j += "],\"digests\":[";
    for (size_t i = 0; i < d.digests.size(); ++i)
        j += std::string(i ? "," : "") + json_string(d.digests[i]);
    return j + "]}";
}

// The runs of `files`, each once, in the order first named: the run's key (its description, or
// the file itself) and the files named of it.
struct NamedRun {
    std::string key;
    std::vector<std::string> files;
};

std::vector<NamedRun> distinct_runs(char** files, int count) {
    std::vector<NamedRun> runs;
    for (int i = 0; i < count; ++i) {
        const std::string key = run_key(files[i]);
        // Set anew for each file and used before the next push_back, which may move the entries it
        // points to.
        NamedRun* found = nullptr;
        for (NamedRun& run : runs)
            if (run.key == key) found = &run;
        if (found == nullptr) {
            runs.push_back({key, {}});
            found = &runs.back();
        }
        found->files.push_back(files[i]);
    }
    return runs;
}

}  // namespace

// A failed run does not stop the ones after it; the result is 1 when at least one failed,
// otherwise 0.
int test_runs(char** files, int count) {
    int status = 0;
    for (const NamedRun& run : distinct_runs(files, count)) {
        const std::string fault = check_in_child(run.files);
        if (fault.empty()) {
            std::printf("%s: OK\n", run.key.c_str());
        } else {
            std::printf("%s: FAILED: %s\n", run.key.c_str(), fault.c_str());
            status = 1;
        }
        std::fflush(stdout);
    }
    // The stream's error mark stays set, so this one test also catches a printf or flush that
    // failed for an earlier run.
    if (std::ferror(stdout) != 0) fatal("Cannot write to standard output.\n");
    return status;
}

int list_runs(char** files, int count, bool json) {
    std::vector<std::string> runs;
    for (const NamedRun& named : distinct_runs(files, count)) runs.push_back(named.key);
    // Filled in step with `runs`: descriptions[i] belongs to runs[i], so both branches below must
    // add exactly one entry.
    std::vector<RunDescription> descriptions;
    for (const std::string& run : runs) {
        RunFileName name;
        if (parse_run_file_name(run.c_str(), &name) && name.is_description) {
            descriptions.push_back(load_run_description(run.c_str()));
        } else {
            // A run without a description: what the headers of the file's part say.
            descriptions.emplace_back();
            describe_from_headers(run.c_str(), &descriptions.back());
        }
    }
    if (json) {
        std::string text = "{\"runs\":[";
        for (size_t i = 0; i < runs.size(); ++i)
            text += (i ? "," : "") + json_run(runs[i], descriptions[i]);
        text += "]}\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
        for (size_t i = 0; i < runs.size(); ++i) {
            if (i > 0) std::fputc('\n', stdout);
            write_table(stdout, runs[i], descriptions[i]);
        }
    }
    // The flush comes first because a full disk or closed pipe may show only when the buffer is
    // written out; ferror adds failures of the earlier writes.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        fatal("Cannot write to standard output.\n");
    return 0;
}
