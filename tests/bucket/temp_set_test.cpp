// Sets written from buckets filled by hand: file names, the split of each record over the data
// files, the index entries in id order with the root's bucket last, and the emptied buckets.
#include "bucket_test_util.h"

namespace bucket_test {
namespace {

class TempSetTest : public BucketTest {
  protected:
    void TearDown() override {
        if (root_ != nullptr) free_small_automaton(root_);
        BucketTest::TearDown();
    }

    void append(CoreNode* node, const std::string& record, int32_t first_size) {
        std::string copy = record;
        EncodedRecord encoded = {reinterpret_cast<uint8_t*>(copy.data()),
                                 static_cast<int32_t>(copy.size()), first_size};
        bucket_append(core_bucket(root_, node), &encoded);
    }

    CoreNode* root_ = nullptr;
};

TEST_F(TempSetTest, SingleEndWithNames) {
    read_length[0] = 6;  // two bytes of packed bases per record
    setup_storage();
    root_ = small_automaton();
    CoreNode* tt = node_of(root_, "TT");
    CoreNode* cg = node_of(root_, "CG");
    ASSERT_EQ(tt->id, 8);
    ASSERT_EQ(cg->id, 6);
    // Appended out of id order; each bucket keeps its own order.
    append(tt, bytes({2, 'r', '1', 0xF0, 0x00, 'I', 133}), 7);
    append(root_, bytes({1, 'x', 0x00, 0x00, '#', '#'}), 6);
    append(cg, bytes({2, 'r', '2', 0x60, 0x00, 'I', 131, '#', '#'}), 9);
    append(cg, bytes({0, 0x61, 0x10, '5'}), 4);
    unbucketed_reads = 4;

    testing::internal::CaptureStderr();
    temp_set_write(7, root_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tCreated temp file 7\n");

    EXPECT_EQ(set_file(7, 0), dir_ + "/t_007_0.tmp");
    EXPECT_EQ(read_file(path("t_007_0.tmp")), bytes({2, 'r', '2', 0, 2, 'r', '1', 1, 'x'}));
    EXPECT_EQ(read_file(path("t_007_1.tmp")), bytes({0x60, 0, 0x61, 0x10, 0xF0, 0, 0, 0}));
    EXPECT_EQ(read_file(path("t_007_2.tmp")), bytes({'I', 131, '#', '#', '5', 'I', 133, '#', '#'}));
    EXPECT_EQ(read_file(path("t_007_3.tmp")),
              le32(6) + le64(4) + le64(4) + le64(5) +  //
                  le32(8) + le64(3) + le64(2) + le64(2) + le32(1073741823) + le64(2) + le64(2) +
                  le64(2));
    EXPECT_FALSE(file_exists(path("t_007_4.tmp")));
    EXPECT_EQ(unbucketed_reads, 5);
    for (CoreNode* node : {root_, tt, cg}) {
        EXPECT_EQ(core_bucket(root_, node)->count, 0);
        EXPECT_EQ(core_bucket(root_, node)->first, nullptr);
    }

    // The next set of the run, with nothing in the buckets, and a four-digit set number.
    append(node_of(root_, "GT"), bytes({1, 'g', 0xB0, 0x00, '!'}), 5);
    testing::internal::CaptureStderr();
    temp_set_write(1000, root_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tCreated temp file 1000\n");
    EXPECT_EQ(read_file(path("t_1000_3.tmp")), le32(7) + le64(2) + le64(2) + le64(1));
    EXPECT_EQ(unbucketed_reads, 5);
}

TEST_F(TempSetTest, TwoEndsWithoutNames) {
    settings.paired = true;
    settings.keep_names = false;
    read_length[0] = 6;
    read_length[1] = 3;  // one byte of packed bases
    setup_storage();
    root_ = small_automaton();
    CoreNode* aac = node_of(root_, "AAC");
    ASSERT_EQ(aac->id, 9);
    append(aac, bytes({0x05, 0x00, 'A', 'B', 0xFC, 'C'}), 4);
    append(aac, bytes({0x06, 0x00, 'D', 0xFD, 'E', 132}), 3);
    append(root_, bytes({0x00, 0x00, 'F', 0x00, 'G', 'G'}), 3);

    temp_set_write(0, root_);

    EXPECT_EQ(read_file(path("t_000_0.tmp")), "");
    EXPECT_EQ(read_file(path("t_000_1.tmp")), bytes({0x05, 0, 0x06, 0, 0, 0}));
    EXPECT_EQ(read_file(path("t_000_2.tmp")), "ABDF");
    EXPECT_EQ(read_file(path("t_000_4.tmp")), bytes({0xFC, 0xFD, 0x00}));
    EXPECT_EQ(read_file(path("t_000_5.tmp")), bytes({'C', 'E', 132, 'G', 'G'}));
    EXPECT_EQ(read_file(path("t_000_3.tmp")),
              le32(9) + le64(0) + le64(4) + le64(3) + le64(2) + le64(3) +  //
                  le32(1073741823) + le64(0) + le64(2) + le64(1) + le64(1) + le64(2));
}

TEST_F(TempSetTest, UncreatableFileFailsAtOnce) {
    setup_storage();
    root_ = small_automaton();
    std::snprintf(settings.temp_dir, TEXT_SIZE, "%s/missing", dir_.c_str());
    EXPECT_EXIT(temp_set_write(0, root_), ::testing::ExitedWithCode(1),
                literal("(ERROR) Cannot create temporary file " + dir_ + "/missing/t_000_0.tmp\n"));
}

}  // namespace
}  // namespace bucket_test
