// The main pass over small FASTQ files: the sets it writes (byte for byte), its progress lines,
// when it dumps, determinism with one worker, no read lost with several, and the refusal of
// malformed input.
#include <map>
#include <random>
#include <vector>

#include "bucket_test_util.h"

namespace bucket_test {
namespace {

// Three reads of length 6: r1 holds the core TT (id 8), r2 the core CG (id 6), r3 no core.
const char SINGLE[] =
    "@r1 extra\nTTAAAA\n+\nIIIIII\n@r2\nCGAAAA\n+r2\nIIII##\n@r3\nAAAAAA\n+\n######\n";
// Second ends of length 3 for the same three records.
const char PARTNER[] = "@r1/2\nGGT\n+\nIII\n@r2/2\nACN\n+\nI#I\n@r3/2\nTTT\n+\n!!!\n";
// Holds the records of SINGLE and PARTNER in turn, first end before second. The names differ
// ("r1/1" here, "r1 extra" in SINGLE), yet the tests expect the same stored name "r1" from both.
const char INTERLEAVED[] =
    "@r1/1\nTTAAAA\n+\nIIIIII\n@r1/2\nGGT\n+\nIII\n"
    "@r2/1\nCGAAAA\n+\nIIII##\n@r2/2\nACN\n+\nI#I\n"
    "@r3/1\nAAAAAA\n+\n######\n@r3/2\nTTT\n+\n!!!\n";

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position.
void replace_all(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size())
        text->replace(at, from.size(), to);
}

class MainPassTest : public BucketTest {
  protected:
    void SetUp() override {
        BucketTest::SetUp();
        for (QualityProfile& profile : profiles_) {
            profile.offset = 33;
            for (int i = 0; i < 128; i++) profile.table[i] = i;
        }
        profiles_[0].read_length = 6;
        profiles_[1].read_length = 3;
    }

    // One main pass over `files` with a fresh automaton; returns the set count and keeps what
    // the pass found in pass_. A run whose only set is held in memory has it read through the
    // set's streams and written to its files, so that every set is checked as the files a dump
    // writes.
    int32_t run_pass(std::vector<std::string> files) {
        std::vector<char*> paths;
        for (std::string& file : files) paths.push_back(file.data());
        CoreNode* root = small_automaton();
        bucket_setup();
        pass_ = bucket_inputs(paths.data(), static_cast<int>(paths.size()), root, profiles_);
        if (temp_set_held()) write_held_set();
        bucket_teardown();
        free_small_automaton(root);
        return pass_.set_count;
    }

    void write_held_set() {
        // Files 0 to 3 are names, bases, qualities and index; only paired input adds files 4 and
        // 5, the bases and qualities of the second ends.
        const int files = bucket_two_ends() ? 6 : 4;
        std::string contents[6];
        temp_set_open_sources(0, files);
        for (int k = 0; k < files; k++) {
            char buffer[100];
            // The buffer is deliberately indifferent to the file's size: longer files take several
            // reads, and a result of zero or less ends the loop. `got` is appended rather than the
            // buffer size, because the last read may be short.
            for (int64_t got; (got = stream_read(&temp_streams[k], buffer, sizeof buffer)) > 0;)
                contents[k].append(buffer, static_cast<size_t>(got));
        }
        temp_set_close_sources(0, files);
        for (int k = 0; k < files; k++) write_file(set_file(0, k), contents[k]);
    }

    // Returns the full path, because that is what the passes take and what the expected messages
    // quote.
    std::string write_input(const std::string& name, const std::string& text) {
        write_file(path(name), text);
        return path(name);
    }

    QualityProfile profiles_[2];
    PassResult pass_;  // what the last run_pass found
};

TEST_F(MainPassTest, SetsOfSmallInputsByteForByte) {
    const std::string names = bytes({2, 'r', '2', 2, 'r', '1', 2, 'r', '3'});
    const std::string bases1 = bytes({0x60, 0, 0xF0, 0, 0, 0});
    const std::string qualities1 = bytes({'I', 131, '#', '#', 'I', 133, '#', 133});
    const std::string bases2 = bytes({0x10, 0xAC, 0xFC});
    const std::string qualities2 = bytes({'I', '#', 32, 'I', 130, '!', 130});
    struct Case {
        const char* what;
        std::string first, second;  // file texts; second only for paired files
        bool paired, interleaved, names;
        int threads;
        std::vector<std::string> files;  // expected files 0..5 of set 0 ("-" for absent)
    };
    std::string crlf;
    for (const char* c = SINGLE; *c != '\0'; c++) {
        if (*c == '\n') crlf += "\r";
        crlf += *c;
        if (*c == '\n' && c[1] == '@') crlf += "\n\r\n";  // blank lines between records
    }
    const Case cases[] = {
        {"single end, names",
         SINGLE,
         "",
         false,
         false,
         true,
         2,
         {names, bases1, qualities1,
          le32(6) + le64(3) + le64(2) + le64(4) + le32(8) + le64(3) + le64(2) + le64(2) +
              le32(1073741823) + le64(3) + le64(2) + le64(2),
          "-", "-"}},
        {"single end, CR LF and blank lines, one worker",
         "\n" + crlf + "\n\n",
         "",
         false,
         false,
         true,
         1,
         {names, bases1, qualities1,
          le32(6) + le64(3) + le64(2) + le64(4) + le32(8) + le64(3) + le64(2) + le64(2) +
              le32(1073741823) + le64(3) + le64(2) + le64(2),
          "-", "-"}},
        {"paired files, no names",
         SINGLE,
         PARTNER,
         true,
         false,
         false,
         2,
         {"", bases1, qualities1,
          le32(6) + le64(0) + le64(2) + le64(4) + le64(1) + le64(3) +  //
              le32(8) + le64(0) + le64(2) + le64(2) + le64(1) + le64(2) + le32(1073741823) +
              le64(0) + le64(2) + le64(2) + le64(1) + le64(2),
          bases2, qualities2}},
        {"interleaved, names",
         INTERLEAVED,
         "",
         true,
         true,
         true,
         4,
         {names, bases1, qualities1,
          le32(6) + le64(3) + le64(2) + le64(4) + le64(1) + le64(3) +  //
              le32(8) + le64(3) + le64(2) + le64(2) + le64(1) + le64(2) + le32(1073741823) +
              le64(3) + le64(2) + le64(2) + le64(1) + le64(2),
          bases2, qualities2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_dir();
        settings.paired = c.paired;
        settings.interleaved = c.interleaved;
        settings.keep_names = c.names;
        settings.threads = c.threads;
        const std::string first = write_input("in_1.fq", c.first);
        std::string expected_log = "\tDone with file " + first + ", 3 reads found\n";
        if (c.paired && !c.interleaved) {
            const std::string second = write_input("in_2.fq", c.second);
            expected_log += "\t     also file " + second + " with 3 reads\n";
        }
        expected_log += "\tCreated temp file 0\n";

        testing::internal::CaptureStderr();
        EXPECT_EQ(run_pass({first}), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_log);
        for (int k = 0; k < 6; k++) {
            if (c.files[k] == "-")
                EXPECT_FALSE(file_exists(set_file(0, k))) << "file " << k;
            else
                EXPECT_EQ(read_file(set_file(0, k)), c.files[k]) << "file " << k;
        }
        EXPECT_EQ(pass_.reads, 3);
        EXPECT_EQ(pass_.unbucketed_reads, 1);
        int64_t expected_input = static_cast<int64_t>(c.first.size() + c.second.size());
        EXPECT_EQ(pass_.input_bytes, expected_input);
    }
}

TEST_F(MainPassTest, BucketSetSizeDecidesTheDumps) {
    // The records of SINGLE are accounted with 31, 33 and 31 bytes (encoded size + 24). The
    // bytes are compared after every record, whatever the number of workers.
    struct Case {
        int threads;
        uint64_t set_size;
        int32_t sets;
    };
    // With size 32, r1 leaves 31 bytes, r2 raises them to 64 and causes a dump, and r3 goes into a
    // second set. With 31, each record fills a set alone. The three records total 95, so size 95
    // is reached exactly at the last one, and 96 is never reached and leaves the only set to the
    // end of input.
    const Case cases[] = {{1, 1, 3},  {2, 1, 3},  {1, 31, 3}, {3, 32, 2},
                          {1, 32, 2}, {3, 95, 1}, {3, 96, 1}};
    const std::string input = write_input("in.fq", SINGLE);
    for (const Case& c : cases) {
        SCOPED_TRACE("threads " + std::to_string(c.threads) + ", set size " +
                     std::to_string(c.set_size));
        clear_dir();
        // clear_dir has removed the input along with the sets; it returns under the same path.
        write_input("in.fq", SINGLE);
        settings.threads = c.threads;
        settings.bucket_set_size = c.set_size;
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_pass({input}), c.sets);
        std::string log = testing::internal::GetCapturedStderr();
        // Exactly the sets returned exist; no empty set follows a dump made by the last batch.
        for (int32_t n = 0; n < c.sets; n++) {
            EXPECT_NE(log.find("\tCreated temp file " + std::to_string(n) + "\n"),
                      std::string::npos);
            EXPECT_FALSE(read_file(set_file(n, 3)).empty());
        }
        EXPECT_FALSE(file_exists(set_file(c.sets, 3)));
        std::string all_bases;
        // Three reads of two packed bytes each make 6, so a read lost or written twice at a dump
        // changes the sum.
        for (int32_t n = 0; n < c.sets; n++) all_bases += read_file(set_file(n, 1));
        EXPECT_EQ(all_bases.size(), 6u);
    }
}

TEST_F(MainPassTest, EmptyInputWritesNoSet) {
    const std::string input = write_input("empty.fq", "\n\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_pass({input}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\tDone with file " + input + ", 0 reads found\n");
    EXPECT_FALSE(file_exists(set_file(0, 3)));
    // Merging zero sets has to be accepted as nothing to do, even here, where run_pass has already
    // released the storage.
    merge_temp_sets(0, MERGE_GROUP_SIZE);
}

// Random reads of length 30 over A, C, G, T with qualities '!'..'I'.
struct RandomRead {
    std::string name, bases, qualities;
};

// A fixed seed makes std::mt19937 yield the same sequence everywhere, so a failure can be
// repeated.
std::vector<RandomRead> random_reads(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<RandomRead> reads;
    for (int i = 0; i < count; i++) {
        RandomRead read{"q" + std::to_string(i), "", ""};
        for (int j = 0; j < 30; j++) {
            read.bases += "ACGT"[random() % 4];
            // Gives '!', '5' or 'I' (33, 53, 73). With only three values, neighbours are often
            // equal and runs occur.
            read.qualities += static_cast<char>('!' + random() % 3 * 20);
        }
        reads.push_back(read);
    }
    return reads;
}

// Takes the reads from begin up to but not including end, so that adjoining ranges split a set of
// reads between files without overlap.
std::string fastq(const std::vector<RandomRead>& reads, size_t begin, size_t end) {
    std::string text;
    for (size_t i = begin; i < end; i++)
        text += "@" + reads[i].name + "\n" + reads[i].bases + "\n+\n" + reads[i].qualities + "\n";
    return text;
}

// The inverse of the packing: base i sits in byte i / 4, shifted by 6, 4, 2 or 0. 0x60 yields C,
// G, A, A. `length` is needed because the unused bits of the last byte would read as A.
std::string unpack_bases(const uint8_t* packed, int length) {
    std::string bases;
    for (int i = 0; i < length; i++) bases += "ACGT"[(packed[i / 4] >> (6 - 2 * (i % 4))) & 3];
    return bases;
}

// Expands one record's run-length coded qualities; returns the bytes it took.
size_t expand_qualities(const std::string& data, size_t at, int length, std::string* out) {
    size_t start = at;
    // `out` must start empty and the first byte must be a plain quality, since a repeat copies the
    // last character. A repeat that overshoots `length` is kept, so the caller's comparison fails.
    // Data that stops early makes at() throw.
    while (static_cast<int>(out->size()) < length) {
        uint8_t byte = static_cast<uint8_t>(data.at(at++));
        if (byte > 128)
            out->append(byte - 128, out->back());
        else
            out->push_back(static_cast<char>(byte));
    }
    return at - start;
}

TEST_F(MainPassTest, ManyWorkersLoseNothingAndOneWorkerIsDeterministic) {
    profiles_[0].read_length = 30;
    const std::vector<RandomRead> reads = random_reads(200, 7);
    // 117 reads: not a multiple of the worker counts below.
    const std::string a = write_input("a.fq", fastq(reads, 0, 117));
    const std::string b = write_input("b.fq", fastq(reads, 117, 200));

    // One worker, twice: identical sets.
    settings.threads = 1;
    settings.bucket_set_size = 3000;
    testing::internal::CaptureStderr();
    const int32_t sets = run_pass({a, b});
    testing::internal::GetCapturedStderr();
    ASSERT_GT(sets, 2);
    std::vector<std::string> first_run;
    for (int32_t n = 0; n < sets; n++)
        for (int k = 0; k < 4; k++) first_run.push_back(read_file(set_file(n, k)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_pass({a, b}), sets);
    testing::internal::GetCapturedStderr();
    for (int32_t n = 0, i = 0; n < sets; n++)
        for (int k = 0; k < 4; k++, i++) EXPECT_EQ(read_file(set_file(n, k)), first_run[i]);

    // Five workers, several sets, merged: every read once, its pieces together, in the bucket
    // of a core it holds.
    clear_dir();
    write_input("a.fq", fastq(reads, 0, 117));
    write_input("b.fq", fastq(reads, 117, 200));
    settings.threads = 5;
    testing::internal::CaptureStderr();
    const int32_t parallel_sets = run_pass({a, b});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("\tDone with file " + a + ", 117 reads found\n"), std::string::npos);
    EXPECT_NE(log.find("\tDone with file " + b + ", 83 reads found\n"), std::string::npos);
    EXPECT_EQ(pass_.reads, 200);
    setup_storage();
    merge_temp_sets(parallel_sets, MERGE_GROUP_SIZE);

    const int32_t last = parallel_sets - 1;
    const std::string names = read_file(set_file(last, 0));
    const std::string bases = read_file(set_file(last, 1));
    const std::string qualities = read_file(set_file(last, 2));
    const std::string index = read_file(set_file(last, 3));
    ASSERT_EQ(bases.size(), 200u * 8);
    std::map<std::string, const RandomRead*> by_name;
    for (const RandomRead& read : reads) by_name[read.name] = &read;
    const std::map<int32_t, std::string> core_of = {{6, "CG"}, {7, "GT"}, {8, "TT"}, {9, "AAC"}};

    size_t name_at = 0, quality_at = 0, record = 0;
    int32_t previous_id = 0;
    for (size_t entry = 0; entry < index.size(); entry += 28) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(index.data() + entry);
        const int32_t id = get_le32(raw);
        EXPECT_GT(id, previous_id);
        previous_id = id;
        const int64_t name_bytes = get_le64(raw + 4), base_bytes = get_le64(raw + 12);
        const size_t names_end = name_at + static_cast<size_t>(name_bytes);
        const size_t quality_start = quality_at;
        for (int64_t r = 0; r < base_bytes / 8; r++, record++) {
            ASSERT_LT(name_at, names_end);
            const std::string name =
                names.substr(name_at + 1, static_cast<uint8_t>(names[name_at]));
            name_at += 1 + name.size();
            ASSERT_EQ(by_name.count(name), 1u) << name;
            const RandomRead* read = by_name[name];
            by_name.erase(name);
            EXPECT_EQ(unpack_bases(reinterpret_cast<const uint8_t*>(bases.data()) + record * 8, 30),
                      read->bases);
            std::string expanded;
            quality_at += expand_qualities(qualities, quality_at, 30, &expanded);
            EXPECT_EQ(expanded, read->qualities);
            if (id == ROOT_BUCKET_ID) {
                for (const auto& [node_id, core] : core_of)
                    EXPECT_EQ(read->bases.find(core), std::string::npos) << name;
            } else {
                EXPECT_NE(read->bases.find(core_of.at(id)), std::string::npos) << name;
            }
        }
        EXPECT_EQ(name_at, names_end);
        EXPECT_EQ(static_cast<int64_t>(quality_at - quality_start), get_le64(raw + 20));
    }
    EXPECT_TRUE(by_name.empty());
    EXPECT_EQ(quality_at, qualities.size());
}

// Reads long enough that a batch's text fills before its record count does, so that batches end
// at odd records; many small sets put dumps near those batch ends. Every set ends at the first
// record where its accounted bytes reach the set size, and the sets are byte for byte the same
// whatever the number of workers.
TEST_F(MainPassTest, DumpsFollowRecordsAcrossReadAheadBatchesAtEveryWorkerCount) {
    constexpr int LENGTH = 1000;
    constexpr int COUNT = 7000;
    constexpr uint64_t SET_SIZE = 100000;
    profiles_[0].read_length = LENGTH;
    std::mt19937 random(11);
    std::vector<RandomRead> reads;
    std::map<std::string, int> position;
    for (int i = 0; i < COUNT; i++) {
        RandomRead read{"p" + std::to_string(i), "", ""};
        for (int j = 0; j < LENGTH; j++) {
            read.bases += "ACGT"[random() % 4];
            // Runs of varying length, so that records are accounted with varying sizes.
            read.qualities += static_cast<char>('!' + (j / (1 + random() % 4)) % 3 * 20);
        }
        position[read.name] = i;
        reads.push_back(read);
    }
    const std::string input = write_input("long.fq", fastq(reads, 0, reads.size()));

    std::vector<std::string> first_sets;
    for (int threads : {1, 3, 4}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        settings.threads = threads;
        settings.bucket_set_size = SET_SIZE;
        testing::internal::CaptureStderr();
        const int32_t sets = run_pass({input});
        testing::internal::GetCapturedStderr();
        ASSERT_GT(sets, 10);

        // Each set must hold consecutive records, ending at the first record where its
        // accounted bytes reach the set size.
        int next = 0;
        std::vector<std::string> set_bytes;
        for (int32_t n = 0; n < sets; n++) {
            const std::string names = read_file(set_file(n, 0));
            const std::string qualities = read_file(set_file(n, 2));
            set_bytes.push_back(names + read_file(set_file(n, 1)) + qualities +
                                read_file(set_file(n, 3)));
            std::vector<uint64_t> accounted(COUNT, 0);
            int first = COUNT, last = -1, records = 0;
            size_t name_at = 0, quality_at = 0;
            while (name_at < names.size()) {
                const std::string name =
                    names.substr(name_at + 1, static_cast<uint8_t>(names[name_at]));
                name_at += 1 + name.size();
                std::string expanded;
                const size_t quality_bytes =
                    expand_qualities(qualities, quality_at, LENGTH, &expanded);
                quality_at += quality_bytes;
                ASSERT_EQ(position.count(name), 1u) << name;
                const int at = position[name];
                EXPECT_EQ(expanded, reads[at].qualities);
                accounted[at] = 1 + name.size() + (LENGTH + 3) / 4 + quality_bytes + 24;
                first = std::min(first, at);
                last = std::max(last, at);
                records++;
            }
            ASSERT_EQ(first, next) << "set " << n;
            ASSERT_EQ(records, last - first + 1) << "set " << n;
            uint64_t bytes = 0;
            for (int at = first; at <= last; at++) {
                bytes += accounted[at];
                if (at < last) {
                    EXPECT_LT(bytes, SET_SIZE) << "set " << n;
                }
            }
            if (n < sets - 1) {
                EXPECT_GE(bytes, SET_SIZE) << "set " << n;
            }
            next = last + 1;
        }
        EXPECT_EQ(next, COUNT);
        if (first_sets.empty())
            first_sets = set_bytes;
        else
            EXPECT_TRUE(set_bytes == first_sets) << "the sets differ from those of one worker";
        clear_dir();
        write_input("long.fq", fastq(reads, 0, reads.size()));
    }
}

TEST_F(MainPassTest, MalformedInputIsRefused) {
    const std::string long_name(2499, 'x');
    struct Case {
        const char* what;
        std::string first, second;  // second: partner file text, "-" for none
        bool interleaved;
        int threads;
        std::string message;  // {F} stands for the first file's path, {S} for the partner's
    };
    const Case cases[] = {
        {"a line too long", std::string(SINGLE) + "@" + long_name + "\nA\n+\nI\n", "-", false, 1,
         "(ERROR) File {F}, record 4: a line is longer than 2498 characters (-x stores it)\n"},
        {"a record cut short", "@r1\nTTAAAA\n+\n", "-", false, 1,
         "(ERROR) File {F}, record 1: the file ends inside a record\n"},
        {"a name line without '@'", std::string(SINGLE) + "r4\nTTAAAA\n+\nIIIIII\n", "-", false, 2,
         "(ERROR) File {F}, record 4: not a FASTQ record (the name line must start with '@')\n"},
        {"a third line without '+'", "@r1\nTTAAAA\n-\nIIIIII\n", "-", false, 1,
         "(ERROR) File {F}, record 1: not a FASTQ record (the third line must start with '+')\n"},
        {"an empty line inside a record", "@r1\n\n+\nIIIIII\n", "-", false, 1,
         "(ERROR) File {F}, record 1: an empty line inside the record (-x stores reads of length "
         "0)\n"},
        {"a read of another length", "@r1\nTTAAAA\n+\nIIIIII\n@r2\nTTAAA\n+\nIIIII\n", "-", false,
         2,
         std::string("(ERROR) File {F}, record 2: ") + record_fault_text(FAULT_READ_LENGTH) + "\n"},
        {"a bad base in a partner", SINGLE,
         "@r1/2\nGGT\n+\nIII\n@r2/2\nAcN\n+\nI#I\n@r3/2\nTTT\n+\n!!!\n", false, 4,
         std::string("(ERROR) File {S}, record 2: ") + record_fault_text(FAULT_BASE_CHARACTER) +
             "\n"},
        {"a second end of interleaved input of another length",
         "@r1/1\nTTAAAA\n+\nIIIIII\n@r1/2\nGGTA\n+\nIIII\n", "-", true, 2,
         std::string("(ERROR) File {F}, record 2: ") + record_fault_text(FAULT_READ_LENGTH) + "\n"},
        {"a partner that ends first", SINGLE, "@r1/2\nGGT\n+\nIII\n", false, 2,
         "(ERROR) File {S} ends before {F}\n"},
        {"a partner with more records", SINGLE, std::string(PARTNER) + "\n@r4/2\nGGT\n+\nIII\n",
         false, 2, "(ERROR) File {S} has more records than {F}\n"},
        {"interleaved input without the last second end",
         "@r1/1\nTTAAAA\n+\nIIIIII\n@r1/2\nGGT\n+\nIII\n@r2/1\nCGAAAA\n+\nIIII##\n", "-", true, 1,
         "(ERROR) File {F}, record 4: the file ends before the second end of the pair\n"},
        {"a missing partner", SINGLE, "", false, 1,
         "(ERROR) Cannot read file {S}: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_dir();
        settings.interleaved = c.interleaved;
        settings.paired = c.interleaved || c.second != "-";
        settings.threads = c.threads;
        const std::string first = write_input("in_1.fq", c.first);
        const std::string second = path("in_2.fq");
        if (c.second != "-" && !c.second.empty()) write_file(second, c.second);
        std::string message = c.message;
        replace_all(&message, "{F}", first);
        replace_all(&message, "{S}", second);
        EXPECT_EXIT(run_pass({first}), ::testing::ExitedWithCode(1), literal(message));
    }

    settings.paired = settings.interleaved = false;
    EXPECT_EXIT(
        run_pass({path("none.fq")}), ::testing::ExitedWithCode(1),
        literal("(ERROR) Cannot read file " + path("none.fq") + ": No such file or directory\n"));
    // A run of several sets writes them (only a run's one set is held in memory).
    std::snprintf(settings.temp_dir, TEXT_SIZE, "%s/missing", dir_.c_str());
    const std::string input = write_input("in.fq", SINGLE);
    settings.bucket_set_size = 1;
    EXPECT_EXIT(run_pass({input}), ::testing::ExitedWithCode(1),
                literal("(ERROR) Cannot create temporary file " + dir_ +
                        "/missing/t_000_0.tmp: No such file or directory\n"));
}

}  // namespace
}  // namespace bucket_test
