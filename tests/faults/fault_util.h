// Shared pieces of the fault suite: running tables of runs of the real binary in parallel, small
// FASTQ fixtures, compressed input made in memory, and the comparison of decompressed records
// with the records that must come back.
#pragma once

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support.h"

namespace faults {

using ::Command;
using ::gzip_bytes;
using ::le_bytes;
using ::read_file;
using ::run_program;
using ::ScratchDir;
using ::write_file;
// The name the fault suites gave a run's result before the runner moved to the shared support.
using Outcome = ::RunResult;

inline bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Names of the entries of `dir` that begin with `prefix`, sorted.
inline std::vector<std::string> files_with_prefix(const std::string& dir,
                                                  const std::string& prefix) {
    std::vector<std::string> found;
    DIR* handle = opendir(dir.c_str());
    if (handle == nullptr) return found;
    while (dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) found.push_back(name);
    }
    closedir(handle);
    std::sort(found.begin(), found.end());
    return found;
}

inline std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

// Runs f(0) .. f(count - 1) on up to `parallel` threads and returns the results in order.
template <typename Result>
std::vector<Result> run_parallel(size_t count, size_t parallel,
                                 const std::function<Result(size_t)>& f) {
    std::vector<Result> results(count);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t w = 0; w < std::min(count, parallel); ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) results[i] = f(i);
        });
    for (std::thread& t : workers) t.join();
    return results;
}

// Processors this process may run on (fewer than online under an affinity mask).
inline size_t usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

// Threads for a table of runs: at most `cap`, at most one per usable core, at least two.
inline size_t cpu_parallel(size_t cap = 8) {
    return std::max<size_t>(2, std::min(cap, usable_cores()));
}

struct Record {
    std::string name;  // the name line without '@'
    std::string bases;
    std::string quals;
    bool operator<(const Record& o) const {
        return std::tie(name, bases, quals) < std::tie(o.name, o.bases, o.quals);
    }
    bool operator==(const Record& o) const {
        return name == o.name && bases == o.bases && quals == o.quals;
    }
};

inline std::string to_fastq(const std::vector<Record>& records) {
    std::string text;
    for (const Record& r : records)
        text += "@" + r.name + "\n" + r.bases + "\n+\n" + r.quals + "\n";
    return text;
}

// Strict parser of the decompressor's output: four lines per record, '@' and a bare '+'.
inline bool parse_fastq(const std::string& text, std::vector<Record>* records) {
    std::istringstream in(text);
    std::string name, bases, plus, quals;
    while (std::getline(in, name)) {
        if (!std::getline(in, bases) || !std::getline(in, plus) || !std::getline(in, quals) ||
            name.empty() || name[0] != '@' || plus != "+" || bases.size() != quals.size())
            return false;
        records->push_back({name.substr(1), bases, quals});
    }
    return true;
}

// A record as the decompressor gives it back: the name up to its first space, and the quality
// of every 'N' base at the lowest value of Phred+33.
inline Record as_restored(Record r) {
    r.name = r.name.substr(0, r.name.find(' '));
    for (size_t k = 0; k < r.bases.size(); ++k)
        if (r.bases[k] == 'N') r.quals[k] = '!';
    return r;
}

// Decompresses the paired run in `dir` from its file `first_file` into dec_1.fastq and
// dec_2.fastq, and checks that the pairs come back as the input's, in any order: bases and
// qualities as restored, and with `with_names` the names, the second end carrying the first's.
inline void expect_pairs_back(const ScratchDir& dir, const std::string& first_file,
                              const std::vector<Record>& first, const std::vector<Record>& second,
                              bool with_names) {
    RunResult dec = run_program(Command({"-d", "-r", "-o", "dec", first_file}, dir.path()));
    ASSERT_EQ(dec.status, 0) << dec.describe();
    std::vector<Record> got_1, got_2;
    ASSERT_TRUE(parse_fastq(read_file(dir / "dec_1.fastq"), &got_1));
    ASSERT_TRUE(parse_fastq(read_file(dir / "dec_2.fastq"), &got_2));
    ASSERT_EQ(got_1.size(), first.size());
    ASSERT_EQ(got_2.size(), second.size());
    std::vector<std::string> want, got;
    for (size_t i = 0; i < first.size(); ++i) {
        Record a = as_restored(first[i]), b = as_restored(second[i]);
        const std::string want_name = with_names ? a.name + " " : "";
        const std::string got_name = with_names ? got_1[i].name + " " : "";
        want.push_back(want_name + a.bases + a.quals + " " + b.bases + b.quals);
        if (with_names) {
            EXPECT_EQ(got_2[i].name, got_1[i].name);
        }
        got.push_back(got_name + got_1[i].bases + got_1[i].quals + " " + got_2[i].bases +
                      got_2[i].quals);
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want) << "the pairs that came back differ from the input";
}

// Illumina-like reads of one length taken from a small random genome, binned qualities with
// runs, a few N bases, names with a comment after a space.
inline std::vector<Record> make_reads(unsigned seed, int count, int length,
                                      const std::string& name_tail = " 1:N:0:ACGT") {
    std::mt19937 rng(seed);
    std::string genome;
    for (int i = 0; i < 4000 + length; ++i) genome += "ACGT"[rng() % 4];
    static const char BINS[] = {'F', 'F', ':', ',', 'A', '#', '5'};
    std::vector<Record> records;
    for (int i = 0; i < count; ++i) {
        Record r;
        r.name = "M0:9:FC:1:" + std::to_string(1101 + i % 3) + ":" + std::to_string(i) + name_tail;
        r.bases = genome.substr(rng() % 4000, length);
        if (rng() % 4 == 0) r.bases[rng() % length] = 'N';
        while (static_cast<int>(r.quals.size()) < length)
            r.quals.append(1 + rng() % 6, BINS[rng() % sizeof BINS]);
        r.quals.resize(length);
        records.push_back(r);
    }
    return records;
}

// Reads whose bases and qualities are random: they compress poorly, so a modest count fills a
// small file system.
inline std::string incompressible_fastq(unsigned seed, int count, int length) {
    std::mt19937 rng(seed);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "@R" + std::to_string(rng()) + ":" + std::to_string(i) + "\n";
        for (int k = 0; k < length; ++k) text += "ACGT"[rng() % 4];
        text += "\n+\n";
        for (int k = 0; k < length; ++k) text += static_cast<char>('#' + rng() % 40);
        text += "\n";
    }
    return text;
}

// The bytes of a bzip2 stream holding `data` (block size 900k).
inline std::string bzip2_bytes(const std::string& data) {
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()),
                             static_cast<unsigned int>(data.size()), 9, 0, 0);
    out.resize(size);
    return out;
}

// The bytes of an xz stream holding `data` (preset 6).
inline std::string xz_bytes(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t size = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                            reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(&out[0]), &size, out.size());
    out.resize(size);
    return out;
}

// The bytes of a zstd frame holding `data` (level 3).
inline std::string zstd_bytes(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(&out[0], out.size(), data.data(), data.size(), 3));
    return out;
}

inline std::string random_bytes(unsigned seed, size_t count) {
    std::mt19937 rng(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
}

}  // namespace faults
