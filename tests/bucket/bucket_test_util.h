// Shared helpers of the bucket tests: a scratch directory, whole-file reads and writes,
// little-endian byte builders, a fixture that sets up the module's streams with small buffers,
// and a literal-text matcher for death tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"
#include "core/core_internal.h"
#include "support.h"

namespace bucket_test {

using ::file_exists;
using ::le32;
using ::le64;
using ::read_file;
using ::write_file;

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A POSIX extended regular expression that matches exactly `text`.
inline std::string literal(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// An automaton built from a table, as the program builds its own: its nodes sit at the
// positions of their ids, so the dumps take the program's path.
inline CoreNode* table_automaton(const std::vector<std::string>& cores) {
    const std::vector<uint8_t> table = packed_core_table(cores);
    return core_automaton_build_from(table.data(), table.size());
}

// An automaton of four cores whose nodes get the ids A 1, C 2, G 3, T 4, AA 5, CG 6, GT 7, TT 8,
// AAC 9; the cores are AAC, CG, GT and TT.
inline CoreNode* small_automaton() { return table_automaton({"AAC", "CG", "GT", "TT"}); }

inline void free_small_automaton(CoreNode* root) { core_automaton_free(root); }

// The node of a string that the automaton holds, reached through its transitions.
inline CoreNode* node_of(CoreNode* root, const char* text) {
    CoreNode* node = root;
    for (const char* c = text; *c != '\0'; c++) node = core_next(root, node, base_code(*c));
    return node;
}

// A fresh directory under /tmp, removed with its contents at the end of the test. Settings are
// saved and restored; streams get small buffers; the module's storage is set up and released.
class BucketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        saved_settings_ = settings;
        // A death test's child process runs the test again up to its statement; it works in
        // the parent's directory, so the messages it prints name the parent's paths.
        if (const char* inherited = std::getenv(DIR_VARIABLE)) {
            dir_ = inherited;
        } else {
            char pattern[] = "/tmp/dorvik_bucket_XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            dir_ = pattern;
            owns_dir_ = true;
            setenv(DIR_VARIABLE, dir_.c_str(), 1);
        }
        settings.buffer_size = 1 << 12;
        std::snprintf(settings.temp_dir, TEXT_SIZE, "%s", dir_.c_str());
    }

    void TearDown() override {
        if (set_up_) bucket_teardown();
        settings = saved_settings_;
        if (owns_dir_) {
            unsetenv(DIR_VARIABLE);
            std::filesystem::remove_all(dir_);
        }
    }

    // Empties the scratch directory (between cases of one test).
    void clear_dir() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            std::filesystem::remove_all(entry.path());
    }

    // bucket_setup with the settings the test has chosen.
    void setup_storage() {
        bucket_setup();
        set_up_ = true;
    }

    std::string set_file(int32_t n, int k) const {
        char path[TEXT_SIZE];
        temp_set_path(path, n, k);
        return path;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

  private:
    static constexpr const char* DIR_VARIABLE = "DORVIK_BUCKET_TEST_DIR";
    Settings saved_settings_;
    bool owns_dir_ = false;
    bool set_up_ = false;
};

}  // namespace bucket_test
