// Second-end file names.
#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "cli/cli.h"

namespace {

// The last '1' is replaced wherever it stands, even in a folder name (lane1/ becomes lane2/), and
// earlier ones stay: x_11.fq gives x_12.fq.
TEST(PairedName, ReplacesTheLastOneOfTheWholePath) {
    const struct {
        const char* path;
        const char* partner;  // null: no partner name
    } cases[] = {
        {"run_1.fq", "run_2.fq"},
        {"x_11.fq", "x_12.fq"},
        {"lane1/reads.fq", "lane2/reads.fq"},
        {"s_1.00_1.dorvikq.gz", "s_1.00_2.dorvikq.gz"},
        {"1", "2"},
        {"reads.fq", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = paired_name(c.path);
        if (c.partner == nullptr)
            EXPECT_EQ(got, nullptr) << c.path;
        else
            EXPECT_STREQ(got, c.partner) << c.path;
    }
}

TEST(PairedName, ResultIsCutToTheTextBufferAndOverwrittenByTheNextCall) {
    std::string long_path = std::string(3000, 'a') + "1";
    EXPECT_EQ(paired_name(long_path.c_str()), nullptr);  // the '1' lies beyond the cut
    // 2498 letters and the digit make 2499 characters, which still come back whole.
    std::string edge = std::string(2498, 'a') + "1";
    EXPECT_EQ(std::string(paired_name(edge.c_str())), std::string(2498, 'a') + "2");

    // Both calls return the same storage, so a caller must copy a result it wants to keep.
    const char* first = paired_name("a_1.fq");
    paired_name("b_1.fq");
    EXPECT_STREQ(first, "b_2.fq");
}

}  // namespace
