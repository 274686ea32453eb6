// The merge of hand-written temporary sets: the surviving set, the bytes of every bucket joined
// in set order, the merged index, and the refusal of damaged sets.
#include <array>
#include <map>
#include <vector>

#include "bucket_test_util.h"

namespace bucket_test {
namespace {

// One bucket of a hand-made set: its bytes in files 0, 1, 2, 4, 5.
using BucketBytes = std::array<std::string, 5>;
using SetContents = std::map<int32_t, BucketBytes>;  // ordered by id, as a dump writes them
constexpr int FILES[5] = {0, 1, 2, 4, 5};

class MergeTest : public BucketTest {
  protected:
    // Writes set n as a dump would: data files bucket after bucket, one index entry each.
    void write_set(int32_t n, const SetContents& set, bool two_ends) {
        const int used = two_ends ? 5 : 3;
        std::string data[5], index;
        for (const auto& [id, pieces] : set) {
            index += le32(id);
            for (int i = 0; i < used; i++) {
                data[i] += pieces[i];
                index += le64(static_cast<int64_t>(pieces[i].size()));
            }
        }
        for (int i = 0; i < used; i++) write_file(set_file(n, FILES[i]), data[i]);
        write_file(set_file(n, 3), index);
    }

    // What the merged set must hold: every id once, its bytes joined in increasing set order.
    static SetContents join(const std::vector<SetContents>& sets) {
        SetContents merged;
        for (const SetContents& set : sets)
            for (const auto& [id, pieces] : set)
                for (int i = 0; i < 5; i++) merged[id][i] += pieces[i];
        return merged;
    }

    void expect_set(int32_t n, const SetContents& expected, bool two_ends) {
        const int used = two_ends ? 5 : 3;
        std::string data[5], index;
        for (const auto& [id, pieces] : expected) {
            index += le32(id);
            for (int i = 0; i < used; i++) {
                data[i] += pieces[i];
                index += le64(static_cast<int64_t>(pieces[i].size()));
            }
        }
        for (int i = 0; i < used; i++)
            EXPECT_EQ(read_file(set_file(n, FILES[i])), data[i]) << "file " << FILES[i];
        EXPECT_EQ(read_file(set_file(n, 3)), index);
        if (!two_ends) {
            EXPECT_FALSE(file_exists(set_file(n, 4)));
            EXPECT_FALSE(file_exists(set_file(n, 5)));
        }
    }

    // Only the expected files are left in the temporary directory.
    void expect_directory(const std::vector<std::string>& names) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        std::vector<std::string> wanted = names;
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(found, wanted);
    }
};

// A set whose buckets vary with n: some ids in every set, some in every other, some rare, the
// root's bucket now and then; byte strings of varying length that name set, bucket and file.
SetContents generated_set(int32_t n, bool two_ends, bool names) {
    std::vector<int32_t> ids = {3, 40 + n % 2, 7000 + 1000 * (n % 3)};
    if (n % 4 == 0) ids.push_back(ROOT_BUCKET_ID);
    if (n % 5 == 1) ids.push_back(12);
    SetContents set;
    for (int32_t id : ids) {
        BucketBytes pieces;
        for (int i = 0; i < 5; i++) {
            if ((i == 0 && !names) || (i >= 3 && !two_ends)) continue;
            std::string text = "s" + std::to_string(n) + "b" + std::to_string(id) + "f" +
                               std::to_string(FILES[i]) + ";";
            pieces[i] = std::string(1 + (n + id + i) % 4, '\0') + text;
        }
        set[id] = pieces;
    }
    return set;
}

TEST_F(MergeTest, SetCountsMergeIntoTheLastSetWithBucketsInSetOrder) {
    struct Case {
        int32_t sets;
        bool two_ends;
        bool names;
    };
    const Case cases[] = {{1, false, true},  {2, true, true},   {9, false, true},
                          {10, true, false}, {17, false, true}, {17, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("sets " + std::to_string(c.sets) + (c.two_ends ? ", two ends" : ""));
        clear_dir();
        settings.paired = c.two_ends;
        settings.keep_names = c.names;
        setup_storage();
        std::vector<SetContents> sets;
        for (int32_t n = 0; n < c.sets; n++) {
            sets.push_back(generated_set(n, c.two_ends, c.names));
            write_set(n, sets.back(), c.two_ends);
        }

        merge_temp_sets(c.sets, MERGE_GROUP_SIZE);

        const int32_t last = c.sets - 1;
        expect_set(last, join(sets), c.two_ends);
        std::vector<std::string> left;
        for (int k = 0; k < (c.two_ends ? 6 : 4); k++)
            left.push_back(std::filesystem::path(set_file(last, k)).filename().string());
        expect_directory(left);
        if (!c.names) {
            EXPECT_EQ(read_file(set_file(last, 0)), "");
        }
        // A single set is left as it is; the merge then never needs its index buffer.
        if (c.sets == 1) {
            EXPECT_EQ(merged_index_buffer(), nullptr);
        }
        bucket_teardown();
    }
}

TEST_F(MergeTest, BucketOfFirstAndThirdMemberOnlyBecomesOneEntry) {
    setup_storage();
    // Bucket 9 is in sets 0 and 2 only; the root's bucket in set 1 only.
    write_set(0, {{9, {"n0", "B0", "q0x", "", ""}}}, false);
    write_set(1, {{5, {"n1", "B1", "q1", "", ""}}, {ROOT_BUCKET_ID, {"r", "R", "rq", "", ""}}},
              false);
    write_set(2, {{9, {"n2!", "B2", "q2", "", ""}}, {11, {"", "C", "c", "", ""}}}, false);

    merge_temp_sets(3, MERGE_GROUP_SIZE);

    EXPECT_EQ(read_file(set_file(2, 0)), "n1n0n2!r");
    EXPECT_EQ(read_file(set_file(2, 1)), "B1B0B2CR");
    EXPECT_EQ(read_file(set_file(2, 2)), "q1q0xq2crq");
    EXPECT_EQ(read_file(set_file(2, 3)), le32(5) + le64(2) + le64(2) + le64(2) +      //
                                             le32(9) + le64(5) + le64(4) + le64(5) +  //
                                             le32(11) + le64(0) + le64(1) + le64(1) +
                                             le32(1073741823) + le64(1) + le64(1) + le64(2));
    for (int32_t n : {0, 1})
        for (int k = 0; k < 4; k++) EXPECT_FALSE(file_exists(set_file(n, k)));
}

TEST_F(MergeTest, DamagedSetsAreRefused) {
    setup_storage();
    struct Case {
        const char* what;
        int32_t damaged_set;
        int file;  // the file replaced by `content`; -1 removes it
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {"a bases file one byte short", 1, 1, "e",
         "(ERROR) Temporary file " + set_file(1, 1) + " is shorter than its index says\n"},
        {"an index cut inside its entry", 0, 3, le32(4) + le64(2) + le64(2),
         "(ERROR) Temporary file " + set_file(0, 3) + " is shorter than its index says\n"},
        {"an index cut inside an id", 1, 3, le32(4) + le64(2) + le64(2) + le64(2) + "\x05",
         "(ERROR) Temporary file " + set_file(1, 3) + " is shorter than its index says\n"},
        {"a missing index", 0, 3, "",
         "(ERROR) Cannot open temporary file " + set_file(0, 3) + ": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_dir();
        write_set(0, {{4, {"aa", "bb", "cc", "", ""}}}, false);
        write_set(1, {{4, {"dd", "ee", "ff", "", ""}}}, false);
        if (c.content.empty())
            std::remove(set_file(c.damaged_set, c.file).c_str());
        else
            write_file(set_file(c.damaged_set, c.file), c.content);
        EXPECT_EXIT(merge_temp_sets(2, MERGE_GROUP_SIZE), ::testing::ExitedWithCode(1),
                    literal(c.message));
    }
}

}  // namespace
}  // namespace bucket_test
