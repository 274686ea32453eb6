// Command lines that would lose data or hide it by surprise, and the machine share the program
// takes by default: each is run through the built program.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support.h"

namespace {

std::string fastq(int reads, char tag) {
    std::string text;
    const char* bases[] = {"ACGTACGTTGCAACGT", "TTGCAACGGTCAAGCT", "GGGTTTAAACCCATGC"};
    for (int i = 0; i < reads; ++i)
        text += "@r" + std::string(1, tag) + std::to_string(i) + "\n" + bases[i % 3] +
                "\n+\nIIIIHHHHGGGGFFFF\n";
    return text;
}

TEST(Footguns, CommandLinesThatWouldLoseOrHideDataAreRefusedWithTheMeantForm) {
    const struct {
        std::vector<std::string> args;
        std::string says;  // what the message must show
    } cases[] = {
        // Both ends of a pair without -r: one single-end run, the pairing gone.
        {{"-o", "run", "S1_L001_R1_001.fastq", "S1_L001_R2_001.fastq"}, "Give -r"},
        {{"-o", "run", "z_1.fq.gz", "z_2.fq.gz"}, "(cat z_1.fq.gz z_2.fq.gz > reads.fastq.gz)"},
        {{"-o", "run", "x_2.fq", "x_1.fq"}, "dorvik -r -o PREFIX x_1.fq x_2.fq"},
        {{"-x", "-c", "no", "-o", "run", "lib_R1.fq", "lib_R2.fq"}, "cat lib_R1.fq lib_R2.fq"},
        {{"-o", "run", "other.fq", "x.1.fq", "x.2.fq"}, "x.1.fq and x.2.fq"},
        {{"-o", "run", "s.R1.fastq", "s.R2.fastq"}, "s.R1.fastq and s.R2.fastq"},
        // A folder as the prefix: hidden files that `ls` does not show.
        {{"-o", "outd", "other.fq"}, "give -o outd/NAME"},
        {{"-o", "outd/", "other.fq"}, "give -o outd/NAME, which writes the run outd/NAME.dorvik"},
        {{"-o", ".", "other.fq"}, "give -o ./NAME"},
        {{"-d", "-o", "outd/", "other.fq"}, "outd/NAME_1.fastq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        ScratchDir dir;
        for (const char* name : {"S1_L001_R1_001.fastq", "S1_L001_R2_001.fastq", "x_1.fq", "x_2.fq",
                                 "lib_R1.fq", "lib_R2.fq", "x.1.fq", "x.2.fq", "other.fq"})
            dir.write(name, fastq(6, name[0]));
        mkdir((dir / "outd").c_str(), 0755);
        const std::set<std::string> before = entries(dir.path());
        RunResult run = run_dorvik(c.args, dir.path());
        EXPECT_TRUE(run.refused()) << run.describe();
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(entries(dir.path()), before);
        EXPECT_TRUE(entries(dir / "outd").empty());
    }
}

TEST(Footguns, NamesThatAreNoPairStillCompress) {
    const std::vector<std::vector<std::string>> commands = {
        {"-o", "run", "x_1.fq"},                  // one end alone
        {"-o", "run", "x_1.fq", "y_1.fq"},        // two files of the first end
        {"-o", "run", "lane1.fq", "lane2.fq"},    // two lanes of one end
        {"-r", "-o", "run", "x_1.fq", "x_2.fq"},  // the pair, paired
        {"-o", "outd/run", "x_1.fq"},             // a prefix inside a folder
    };
    for (const auto& args : commands) {
        ScratchDir dir;
        for (const char* name : {"x_1.fq", "x_2.fq", "y_1.fq", "lane1.fq", "lane2.fq"})
            dir.write(name, fastq(6, name[0]));
        mkdir((dir / "outd").c_str(), 0755);
        std::vector<std::string> full = {"-T", "1"};
        full.insert(full.end(), args.begin(), args.end());
        RunResult run = run_dorvik(full, dir.path());
        EXPECT_TRUE(run.ended_with_done()) << run.describe();
    }
}

// The processors of this process's affinity mask, lowest first.
std::vector<int> usable_processors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> ids;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return ids;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &mask)) ids.push_back(i);
    return ids;
}

TEST(Processors, AnAffinityMaskSetsTheBannerTheWorkersAndPigzsThreads) {
    const std::vector<int> ids = usable_processors();
    if (ids.size() < 3 || !file_exists("/usr/bin/taskset")) GTEST_SKIP() << "needs 3 processors";
    ScratchDir dir;
    dir.write("in.fq", fastq(40, 'a'));
    // A pigz that logs its arguments, then runs the real one.
    dir.write("pigz", "#!/bin/sh\necho \"$@\" >> '" + (dir / "pigz.log") + "'\nexec " +
                          "/usr/bin/pigz \"$@\"\n");
    chmod((dir / "pigz").c_str(), 0755);
    const std::string cpus =
        std::to_string(ids[0]) + "," + std::to_string(ids[1]) + "," + std::to_string(ids[2]);
    Command command({"-c", cpus, DORVIK_BINARY, "-o", "run", "in.fq"}, dir.path());
    command.binary = "/usr/bin/taskset";
    command.env = {"PATH=" + dir.path() + ":" + std::getenv("PATH")};
    RunResult run = run_program(command);
    ASSERT_TRUE(run.ended_with_done()) << run.describe();
    // Three processors of the mask, so two workers by default, and pigz is told two.
    EXPECT_EQ(run.err.rfind("DORVIK 1.3 [OpenMP; available cores=3]\n", 0), 0u) << run.err;
    const std::string log = read_file(dir / "pigz.log");
    int writers = 0;
    for (size_t at = 0; (at = log.find("-c -n", at)) != std::string::npos; ++at) {
        ++writers;
        EXPECT_EQ(log.compare(at, 11, "-c -n -p 2\n"), 0) << log;
    }
    EXPECT_EQ(writers, 3) << log;  // bases, qualities, names
}

TEST(Processors, ACgroupQuotaLimitsTheCountRoundedUp) {
    const struct {
        std::string self;                                        // /proc/self/cgroup
        std::vector<std::pair<std::string, std::string>> files;  // under the cgroup root
        int32_t processors;
    } cases[] = {
        {"0::/job/step\n",
         {{"job/step/cpu.max", "max 100000\n"}, {"job/cpu.max", "150000 100000\n"}},
         2},
        {"0::/job\n", {{"job/cpu.max", "max 100000\n"}, {"cpu.max", "max 100000\n"}}, 0},
        {"0::/\n", {{"cpu.max", "400000 100000\n"}}, 4},
        {"4:cpu,cpuacct:/slurm\n1:memory:/x\n",
         {{"cpu,cpuacct/slurm/cpu.cfs_quota_us", "250000\n"},
          {"cpu,cpuacct/slurm/cpu.cfs_period_us", "100000\n"}},
         3},
        // The recorded path is not in the mounted tree (a container's own view): its top holds.
        {"3:cpu:/docker/abc\n",
         {{"cpu/cpu.cfs_quota_us", "50000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
         1},
        {"3:cpu:/\n", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 0},
        {"0::/gone\n", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.self);
        ScratchDir root;
        for (const auto& [name, text] : c.files) {
            std::filesystem::create_directories(std::filesystem::path(root / name).parent_path());
            root.write(name, text);
        }
        EXPECT_EQ(cgroup_cpu_limit(root.path(), c.self), c.processors);
    }
}

}  // namespace

// Pairs of 16 bp reads whose names carry a comment, with N bases of high quality, qualities of
// many values, and mates whose names disagree at pairs 7 and 12.
struct PairFixture {
    std::string first;
    std::string second;
    int n_bases_not_lowest = 0;
};

PairFixture pair_fixture() {
    PairFixture f;
    const char* bases[] = {"ACGTNCGTTGCAACGT", "TTGCAACGGTCAAGNT", "GGGTTTAAACCCATGC"};
    for (int i = 0; i < 20; ++i) {
        for (int end = 0; end < 2; ++end) {
            std::string quality;
            for (int k = 0; k < 16; ++k)
                quality += static_cast<char>('#' + (i * 7 + k * 3 + end) % 40);
            const std::string read = bases[(i + end) % 3];
            for (int k = 0; k < 16; ++k)
                f.n_bases_not_lowest += read[k] == 'N' && quality[k] != '!';
            const std::string mate = (end == 1 && (i == 6 || i == 11)) ? "other" : "frag";
            (end == 0 ? f.first : f.second) += "@" + mate + std::to_string(i) + "/" +
                                               std::to_string(end + 1) + " comment\n" + read +
                                               "\n+\n" + quality + "\n";
        }
    }
    return f;
}

// The last line of the statistics block: the last indented line of the run's messages.
std::string last_statistics_line(const std::string& err) {
    const size_t start = err.rfind("\n\t");
    if (start == std::string::npos) return "";
    return err.substr(start + 1, err.find('\n', start + 1) - start - 1);
}

size_t count_of(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(WhatARunKeeps, TheStatisticsEndWithWhatWasNotKeptAndMismatchedMatesAreToldOnce) {
    const PairFixture f = pair_fixture();
    const std::string n_bases =
        "the quality of " + std::to_string(f.n_bases_not_lowest) + " N bases";
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> said;      // in the last line
        std::vector<std::string> not_said;  // nowhere in it
    } cases[] = {
        {{"-r"},
         {"\tNot kept: the order of the reads, the text after the first space of 20 names, the "
          "second end's names, " +
              n_bases,
          "; -x keeps all of it\n"},
         {"-p", "the read names"}},
        {{"-r", "-n", "lib"},
         {"the read names, " + n_bases, "-x (without -n and -p)"},
         {"space", "second end"}},
        {{"-r", "-p", "20"}, {"quality values (-p)", "-x (without -n and -p) keeps"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[c.options.size() - 1]);
        ScratchDir dir;
        dir.write("a_1.fq", f.first);
        dir.write("a_2.fq", f.second);
        std::vector<std::string> args = {"-T", "1", "-c", "no", "-o", "run", "a_1.fq"};
        args.insert(args.begin(), c.options.begin(), c.options.end());
        RunResult run = run_dorvik(args, dir.path());
        ASSERT_TRUE(run.ended_with_done()) << run.describe();
        const std::string last = last_statistics_line(run.err) + "\n";
        for (const std::string& part : c.said)
            EXPECT_NE(last.find(part), std::string::npos) << last;
        for (const std::string& part : c.not_said)
            EXPECT_EQ(last.find(part), std::string::npos) << last;
        EXPECT_EQ(count_of(run.err,
                           "Warning: the mates' names differ in 2 of 20 pairs, the first at record "
                           "7 of a_1.fq and a_2.fq: "),
                  1u)
            << run.err;
        EXPECT_NE(run.err.find("(-x keeps every name as it is)\n"), std::string::npos);
    }

    // Exact mode keeps all of it: neither the line nor the warning.
    ScratchDir dir;
    dir.write("a_1.fq", f.first);
    dir.write("a_2.fq", f.second);
    RunResult exact =
        run_dorvik({"-x", "-r", "-T", "1", "-c", "no", "-o", "run", "a_1.fq"}, dir.path());
    ASSERT_TRUE(exact.ended_with_done()) << exact.describe();
    EXPECT_EQ(exact.err.find("Not kept"), std::string::npos) << exact.err;
    EXPECT_EQ(exact.err.find("Warning"), std::string::npos) << exact.err;
}

// Records of a FASTQ text: the first word of the name (without "/1", "/2") to bases and qualities.
std::map<std::string, std::pair<std::string, std::string>> records_by_name(
    const std::string& text) {
    std::map<std::string, std::pair<std::string, std::string>> records;
    std::istringstream lines(text);
    std::string name, bases, plus, quality;
    while (std::getline(lines, name) && std::getline(lines, bases) && std::getline(lines, plus) &&
           std::getline(lines, quality)) {
        name = name.substr(1, name.find(' ') - 1);
        if (name.size() > 2 && name[name.size() - 2] == '/') name.resize(name.size() - 2);
        records[name] = {bases, quality};
    }
    return records;
}

TEST(WhatARunKeeps, TheCountOfQualityValuesChangedByLossyModeIsWhatComesBackChanged) {
    const PairFixture f = pair_fixture();
    ScratchDir dir;
    dir.write("a_1.fq", f.first);
    dir.write("a_2.fq", f.second);
    RunResult run =
        run_dorvik({"-p", "30", "-T", "1", "-c", "no", "-r", "-o", "run", "a_1.fq"}, dir.path());
    ASSERT_TRUE(run.ended_with_done()) << run.describe();
    RunResult back = run_dorvik({"-d", "-r", "-o", "back", "run.dorvik"}, dir.path());
    ASSERT_TRUE(back.ended_with_done()) << back.describe();
    // The second end's file carries the first end's names, record for record.
    using Records = std::map<std::string, std::pair<std::string, std::string>>;
    const Records input_first = records_by_name(f.first);
    const Records output_first = records_by_name(read_file(dir / "back_1.fastq"));
    Records input_second;
    {
        std::istringstream in(f.second);
        std::string name, bases, plus, quality;
        int i = 0;
        while (std::getline(in, name) && std::getline(in, bases) && std::getline(in, plus) &&
               std::getline(in, quality))
            input_second["frag" + std::to_string(i++)] = {bases, quality};
    }
    const Records output_second = records_by_name(read_file(dir / "back_2.fastq"));
    long long changed = 0;
    for (const Records* sides : std::vector<const Records*>{&input_first, &input_second}) {
        const auto& output = sides == &input_first ? output_first : output_second;
        ASSERT_EQ(output.size(), 20u);
        for (const auto& [name, record] : *sides) {
            const auto& [bases, quality] = record;
            const std::string& restored = output.at(name).second;
            for (size_t k = 0; k < bases.size(); ++k)
                changed += bases[k] != 'N' && quality[k] != restored[k];
        }
    }
    ASSERT_GT(changed, 0);
    EXPECT_NE(
        run.err.find("\tQuality values changed by -p 30: " + std::to_string(changed) + " of 640 ("),
        std::string::npos)
        << run.err;
}
