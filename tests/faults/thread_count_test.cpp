// The same input and options give the same archive at every worker count: the real binary at
// -T 1, 2, 3 and 7, with a bucket-set size small enough for several temporary sets, in every
// output mode and layout, compared file by file and byte for byte.
#include <gtest/gtest.h>

#include <map>

#include "fault_util.h"

namespace {

using namespace faults;

struct ModeCase {
    std::string label;
    std::vector<std::string> options;  // besides -T, -t and -o
    std::vector<std::string> inputs;
    std::vector<int> threads;
};

// Every file the run wrote, by name. The run description names the run by an id of its own,
// and its check line covers that id; both are left out.
std::map<std::string, std::string> outputs_of(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& name : files_with_prefix(dir, "out")) {
        std::string bytes = read_file(dir + "/" + name);
        if (name == "out.dorvik") {
            std::istringstream in(bytes);
            std::string kept, line;
            while (std::getline(in, line))
                if (line.rfind("id ", 0) != 0 && line.rfind("check ", 0) != 0) kept += line + "\n";
            bytes = kept;
        }
        files[name] = bytes;
    }
    return files;
}

}  // namespace

TEST(ThreadCount, ArchivesAreTheSameAtEveryWorkerCount) {
    ScratchDir inputs;
    const std::vector<Record> first = make_reads(41, 30000, 100, "/1");
    const std::vector<Record> second = make_reads(42, 30000, 90, "/2");
    std::vector<Record> interleaved;
    for (size_t i = 0; i < first.size(); ++i) {
        interleaved.push_back(first[i]);
        interleaved.push_back(second[i]);
    }
    write_file(inputs / "in_1.fq", to_fastq(first));
    write_file(inputs / "in_2.fq", to_fastq(second));
    write_file(inputs / "il.fq", to_fastq(interleaved));

    const std::vector<int> all = {1, 2, 3, 7};
    const std::vector<ModeCase> cases = {
        {"-c no", {"-c", "no"}, {"in_1.fq"}, all},
        {"-c bz", {"-c", "bz"}, {"in_1.fq"}, all},
        {"-c zstd", {"-c", "zstd"}, {"in_1.fq"}, all},
        {"-c max", {"-c", "max"}, {"in_1.fq"}, all},
        // One worker writes gzip through zlib, more through pigz: the same text in other bytes.
        {"-c gz", {"-c", "gz"}, {"in_1.fq"}, {2, 3, 7}},
        {"-c no, two files", {"-c", "no"}, {"in_1.fq", "in_1.fq"}, all},
        {"-c no -r, names replaced", {"-c", "no", "-r", "-n", "lib"}, {"in_1.fq"}, all},
        {"-c zstd -i, lossy", {"-c", "zstd", "-i", "-p", "10"}, {"il.fq"}, all},
    };
    struct Run {
        size_t c;
        int threads;
    };
    std::vector<Run> runs;
    for (size_t c = 0; c < cases.size(); ++c)
        for (int t : cases[c].threads) runs.push_back({c, t});

    std::vector<ScratchDir> dirs(runs.size());
    const std::vector<std::string> failures =
        run_parallel<std::string>(runs.size(), cpu_parallel(3), [&](size_t i) -> std::string {
            const ModeCase& c = cases[runs[i].c];
            for (const char* input : {"in_1.fq", "in_2.fq", "il.fq"})
                write_file(dirs[i] / input, read_file(inputs / input));
            // -B 1M: three or more temporary sets.
            Command command(
                {"-T", std::to_string(runs[i].threads), "-B", "1M", "-t", "work", "-o", "out"},
                dirs[i].path());
            command.args.insert(command.args.end(), c.options.begin(), c.options.end());
            command.args.insert(command.args.end(), c.inputs.begin(), c.inputs.end());
            RunResult outcome = run_program(command);
            if (outcome.status != 0 || !outcome.ended_with_done()) return outcome.describe();
            if (outcome.err.find("Created temp file 2") == std::string::npos)
                return "fewer than three temporary sets:\n" + outcome.err;
            return "";
        });

    for (size_t c = 0; c < cases.size(); ++c) {
        std::map<std::string, std::string> reference;
        int reference_threads = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].c != c) continue;
            ASSERT_EQ(failures[i], "") << cases[c].label << ", -T " << runs[i].threads;
            std::map<std::string, std::string> got = outputs_of(dirs[i].path());
            if (reference_threads == 0) {
                reference = got;
                reference_threads = runs[i].threads;
                EXPECT_GE(reference.size(), 4u) << cases[c].label;
                continue;
            }
            EXPECT_EQ(got.size(), reference.size()) << cases[c].label;
            for (const auto& [name, bytes] : reference) {
                auto found = got.find(name);
                ASSERT_NE(found, got.end())
                    << cases[c].label << ": " << name << " missing at -T " << runs[i].threads;
                EXPECT_TRUE(found->second == bytes)
                    << cases[c].label << ": " << name << " differs between -T " << reference_threads
                    << " and -T " << runs[i].threads;
            }
        }
    }
}
