// Sets dumped from buckets filled by hand, through the path the main pass takes: file names, the
// split of each record over the data files, the index entries in id order with the root's bucket
// last, the emptied buckets, and the same bytes when workers gather the buckets.
#include <deque>

#include "bucket_test_util.h"

namespace bucket_test {
namespace {

class TempSetTest : public BucketTest {
  protected:
    void TearDown() override {
        if (root_ != nullptr) free_small_automaton(root_);
        BucketTest::TearDown();
    }

    // Links a copy of the record at the end of the node's bucket and marks the bucket, as the
    // main pass does with the records of its arenas.
    void append(CoreNode* node, const std::string& record, int32_t first_size) {
        if (touched_.empty()) touched_.assign((core_node_count + 1 + 63) / 64, 0);
        records_.push_back(record);
        std::string& data = records_.back();
        entries_.push_back({reinterpret_cast<uint8_t*>(data.data()),
                            static_cast<int32_t>(data.size()), first_size, nullptr});
        BucketEntry* entry = &entries_.back();
        Bucket* bucket = core_bucket(root_, node);
        if (bucket->count == 0)
            bucket->first = entry;
        else
            bucket->last->next = entry;
        bucket->last = entry;
        bucket->count++;
        const int64_t position = node - root_;
        touched_[position / 64] |= uint64_t{1} << (position % 64);
    }

    // Dumps the buckets as set n and clears the marks.
    void write_set(int32_t n) {
        if (touched_.empty()) touched_.assign((core_node_count + 1 + 63) / 64, 0);
        temp_set_write_touched(n, root_, touched_.data(), static_cast<int64_t>(touched_.size()),
                               read_length_);
        std::fill(touched_.begin(), touched_.end(), 0);
    }

    int32_t read_length_[2] = {0, 0};  // of each end: the records' packed bases follow from it
    CoreNode* root_ = nullptr;
    std::deque<std::string> records_;
    std::deque<BucketEntry> entries_;
    std::vector<uint64_t> touched_;
};

TEST_F(TempSetTest, SingleEndWithNames) {
    read_length_[0] = 6;  // two bytes of packed bases per record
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

    testing::internal::CaptureStderr();
    write_set(7);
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
    for (CoreNode* node : {root_, tt, cg}) {
        EXPECT_EQ(core_bucket(root_, node)->count, 0);
        EXPECT_EQ(core_bucket(root_, node)->first, nullptr);
    }

    // The next set of the run, with nothing in the buckets, and a four-digit set number.
    append(node_of(root_, "GT"), bytes({1, 'g', 0xB0, 0x00, '!'}), 5);
    testing::internal::CaptureStderr();
    write_set(1000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\tCreated temp file 1000\n");
    EXPECT_EQ(read_file(path("t_1000_3.tmp")), le32(7) + le64(2) + le64(2) + le64(1));
}

TEST_F(TempSetTest, TwoEndsWithoutNames) {
    settings.paired = true;
    settings.keep_names = false;
    read_length_[0] = 6;
    read_length_[1] = 3;  // one byte of packed bases
    setup_storage();
    root_ = small_automaton();
    CoreNode* aac = node_of(root_, "AAC");
    ASSERT_EQ(aac->id, 9);
    append(aac, bytes({0x05, 0x00, 'A', 'B', 0xFC, 'C'}), 4);
    append(aac, bytes({0x06, 0x00, 'D', 0xFD, 'E', 132}), 3);
    append(root_, bytes({0x00, 0x00, 'F', 0x00, 'G', 'G'}), 3);

    write_set(0);

    EXPECT_EQ(read_file(path("t_000_0.tmp")), "");
    EXPECT_EQ(read_file(path("t_000_1.tmp")), bytes({0x05, 0, 0x06, 0, 0, 0}));
    EXPECT_EQ(read_file(path("t_000_2.tmp")), "ABDF");
    EXPECT_EQ(read_file(path("t_000_4.tmp")), bytes({0xFC, 0xFD, 0x00}));
    EXPECT_EQ(read_file(path("t_000_5.tmp")), bytes({'C', 'E', 132, 'G', 'G'}));
    EXPECT_EQ(read_file(path("t_000_3.tmp")),
              le32(9) + le64(0) + le64(4) + le64(3) + le64(2) + le64(3) +  //
                  le32(1073741823) + le64(0) + le64(2) + le64(1) + le64(1) + le64(2));
}

// Enough touched buckets for the workers to gather them, in several windows of runs, with runs
// that hold no touched bucket between them: the set is the same at every worker count.
TEST_F(TempSetTest, WorkersGatherTheSameSetAsOneThread) {
    settings.paired = true;
    read_length_[0] = 6;
    read_length_[1] = 3;
    settings.threads = 4;
    setup_storage();
    std::vector<std::string> cores;
    for (int value = 0; value < 1 << 16; value++) {
        std::string core;
        for (int k = 7; k >= 0; k--) core.push_back("ACGT"[(value >> (2 * k)) & 3]);
        cores.push_back(core);
    }
    root_ = table_automaton(cores);
    ASSERT_EQ(core_node_count, 87380);

    // Every third node outside ids 20000 to 29999, and the root's bucket.
    std::vector<int32_t> ids;
    for (int32_t id = 1; id <= core_node_count; id += 3)
        if (id < 20000 || id >= 30000) ids.push_back(id);
    ids.push_back(ROOT_BUCKET_ID);
    std::string expected[6];
    for (int32_t id : ids) {
        const std::string pieces[5] = {
            bytes({2, id & 0xFF, id >> 8 & 0xFF}), bytes({id & 0xFF, id >> 16 & 0xFF}),
            std::string(1 + id % 3, 'I'), bytes({(id & 0xFF) * 3 & 0xFF}),
            std::string(1 + id % 2, '#')};
        expected[3] += le32(id);
        for (int p = 0; p < 5; p++) {
            expected[p < 3 ? p : p + 1] += pieces[p];
            expected[3] += le64(static_cast<int64_t>(pieces[p].size()));
        }
    }
    for (int workers : {4, 1}) {
        SCOPED_TRACE(workers);
        pass_storage.worker_count = workers;
        for (int32_t id : ids) {
            const std::string record =
                bytes({2, id & 0xFF, id >> 8 & 0xFF, id & 0xFF, id >> 16 & 0xFF}) +
                std::string(1 + id % 3, 'I') + bytes({(id & 0xFF) * 3 & 0xFF}) +
                std::string(1 + id % 2, '#');
            append(id == ROOT_BUCKET_ID ? root_ : root_ + id, record, 6 + id % 3);
        }
        testing::internal::CaptureStderr();
        write_set(workers);
        testing::internal::GetCapturedStderr();
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(read_file(set_file(workers, k)), expected[k]) << "file " << k;
        EXPECT_EQ(core_bucket(root_, root_ + 1)->count, 0);
        EXPECT_EQ(core_bucket(root_, root_)->count, 0);
    }
    pass_storage.worker_count = 4;
}

TEST_F(TempSetTest, UncreatableFileFailsAtOnce) {
    setup_storage();
    root_ = small_automaton();
    std::snprintf(settings.temp_dir, TEXT_SIZE, "%s/missing", dir_.c_str());
    EXPECT_EXIT(write_set(0), ::testing::ExitedWithCode(1),
                literal("(ERROR) Cannot create temporary file " + dir_ +
                        "/missing/t_000_0.tmp: No such file or directory\n"));
}

}  // namespace
}  // namespace bucket_test
