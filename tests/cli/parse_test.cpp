// Size arguments and second-end file names.
#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "cli/cli.h"

namespace {

TEST(ParseSize, SuffixGivesTheFactorAndTheLeadingDigitsTheCount) {
    const struct {
        const char* text;
        int64_t bytes;
    } cases[] = {
        {"64M", 67108864},
        {"512M", 536870912},
        {"4G", 4294967296},
        {"1G", 1073741824},
        {"1.5G", 1073741824},
        {" +2G", 2147483648},
        {"-3M", -3145728},
        {"0M", 0},
        {"M", 0},
        {"x9G", 0},
        {"4294967297M", 1048576},  // kept in 32 bits
    };
    for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.bytes) << c.text;
}

TEST(ParseSize, OtherSuffixesAreRefused) {
    for (const char* text : {"64", "64K", "64m", "4g", "", "1G "}) {
        SCOPED_TRACE(text);
        EXPECT_EXIT(parse_size(text), testing::ExitedWithCode(1),
                    "^\\(ERROR\\) Size parameter must be ended with G or M\\.\n$");
    }
}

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
    std::string edge = std::string(2498, 'a') + "1";
    EXPECT_EQ(std::string(paired_name(edge.c_str())), std::string(2498, 'a') + "2");

    const char* first = paired_name("a_1.fq");
    paired_name("b_1.fq");
    EXPECT_STREQ(first, "b_2.fq");
}

}  // namespace
