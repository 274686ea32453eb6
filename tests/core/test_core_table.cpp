// Checks of the built-in core table: its packed layout, the counts of the shipped rule, the two
// exactly defined families, the properties the rest of the program relies on, and the shape of
// the automaton built from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

constexpr int MIN_LENGTH = 8;
constexpr int MAX_LENGTH = 15;

// The table decoded once: packed values (first letter in the top bit pair) per length, in
// stored order, plus the lengths of the groups as they appear.
struct DecodedTable {
    std::vector<uint32_t> cores[MAX_LENGTH + 1];
    std::vector<int> group_lengths;
    bool fills_exactly = false;
    bool bits_above_letters = false;
};

const DecodedTable& decoded() {
    static const DecodedTable table = [] {
        DecodedTable out;
        const uint8_t* data = core_table_data();
        const size_t size = core_table_size();
        size_t position = 0;
        while (position + 6 <= size) {
            int length = int16_t(data[position] | data[position + 1] << 8);
            int32_t count =
                int32_t(uint32_t(data[position + 2]) | uint32_t(data[position + 3]) << 8 |
                        uint32_t(data[position + 4]) << 16 | uint32_t(data[position + 5]) << 24);
            position += 6;
            out.group_lengths.push_back(length);
            if (count <= 0) continue;
            if (length < MIN_LENGTH || length > MAX_LENGTH) return out;
            const int width = (length + 3) / 4;
            if (position + size_t(count) * width > size) return out;
            for (int32_t e = 0; e < count; ++e) {
                uint64_t value = 0;
                for (int i = 0; i < width; ++i) value |= uint64_t(data[position + i]) << (8 * i);
                position += width;
                if (value >> (2 * length)) out.bits_above_letters = true;
                out.cores[length].push_back(uint32_t(value));
            }
        }
        out.fills_exactly = position == size;
        return out;
    }();
    return table;
}

std::string letters(uint32_t value, int length) {
    std::string text(length, 'A');
    for (int i = 0; i < length; ++i) text[i] = "ACGT"[(value >> (2 * (length - 1 - i))) & 3];
    return text;
}

uint32_t packed(const std::string& text) {
    uint32_t value = 0;
    for (char letter : text) value = (value << 2) | uint32_t(std::string("ACGT").find(letter));
    return value;
}

std::vector<uint32_t> sorted(std::vector<uint32_t> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// Membership of every core, one bit per possible string of each length.
struct CoreSet {
    std::vector<uint64_t> bits[MAX_LENGTH + 1];
    CoreSet() {
        for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
            bits[length].assign(((uint64_t{1} << (2 * length)) + 63) / 64, 0);
            for (uint32_t v : decoded().cores[length])
                bits[length][v >> 6] |= uint64_t{1} << (v & 63);
        }
    }
    bool contains(uint32_t value, int length) const {
        return length >= MIN_LENGTH && length <= MAX_LENGTH &&
               ((bits[length][value >> 6] >> (value & 63)) & 1);
    }
};

int longest_run(const std::string& s) {
    int best = 1, run = 1;
    for (size_t i = 1; i < s.size(); ++i) {
        run = s[i] == s[i - 1] ? run + 1 : 1;
        best = std::max(best, run);
    }
    return best;
}

// Strings without equal neighbours: four peaks and valleys, the first at 1 (peak) or 2
// (valley), the last at L-2 (peak) or L-3 (valley), their letters a b c d with a < b > c, or
// a > b < c < d, or b = c != d; lengths 9 to 14 only.
bool no_equal_neighbour_core(const std::string& s) {
    const int length = int(s.size());
    if (length < 9 || length > 14) return false;
    std::vector<int> marks;
    std::vector<bool> is_peak;
    for (int i = 1; i + 1 < length; ++i) {
        bool peak = s[i - 1] < s[i] && s[i] > s[i + 1];
        bool valley = i >= 2 && i + 2 < length && s[i - 2] > s[i - 1] && s[i - 1] > s[i] &&
                      s[i] < s[i + 1] && s[i + 1] < s[i + 2];
        if (peak || valley) {
            marks.push_back(i);
            is_peak.push_back(peak);
        }
    }
    if (marks.size() != 4) return false;
    if (marks[0] != (is_peak[0] ? 1 : 2)) return false;
    if (marks[3] != (is_peak[3] ? length - 2 : length - 3)) return false;
    char a = s[marks[0]], b = s[marks[1]], c = s[marks[2]], d = s[marks[3]];
    return (a < b && b > c) || (a > b && b < c && c < d) || (b == c && c != d);
}

TEST(CoreTable, GroupsFillTheTableInIncreasingLengthWithTheShippedCounts) {
    const DecodedTable& table = decoded();
    EXPECT_TRUE(table.fills_exactly);
    EXPECT_FALSE(table.bits_above_letters);
    EXPECT_EQ(core_table_size(), size_t{17666839});
    EXPECT_EQ(table.group_lengths, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 15}));
    const size_t expected[] = {74, 2332, 23182, 128120, 471631, 1273329, 2667054, 7329};
    size_t total = 0;
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
        EXPECT_EQ(table.cores[length].size(), expected[length - MIN_LENGTH]) << "length " << length;
        total += table.cores[length].size();
        std::vector<uint32_t> unique = sorted(table.cores[length]);
        EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end())
            << "duplicate core of length " << length;
    }
    // The merge sizes its index for at most this many cores.
    EXPECT_LE(total, size_t{4766253});
}

TEST(CoreTable, LengthEightGroupStartsWithTheListedEntriesAndIsTheExactFamily) {
    const uint8_t* data = core_table_data();
    const uint8_t header[6] = {0x08, 0x00, 0x4a, 0x00, 0x00, 0x00};
    EXPECT_TRUE(std::equal(header, header + 6, data));
    const uint8_t first_entries[10] = {0x00, 0x00, 0x55, 0x55, 0xaa, 0xaa, 0xff, 0xff, 0x04, 0x30};
    EXPECT_TRUE(std::equal(first_entries, first_entries + 10, data + 6));
    const std::vector<uint32_t>& group = decoded().cores[8];
    ASSERT_GE(group.size(), size_t{5});
    const char* first_five[] = {"AAAAAAAA", "CCCCCCCC", "GGGGGGGG", "TTTTTTTT", "ATAAAACA"};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(letters(group[i], 8), first_five[i]);

    // Eight equal letters, or a b c c c c d e with a < b > c < d > e.
    std::vector<uint32_t> family = {packed("AAAAAAAA"), packed("CCCCCCCC"), packed("GGGGGGGG"),
                                    packed("TTTTTTTT")};
    const std::string abc = "ACGT";
    for (char a : abc)
        for (char b : abc)
            for (char c : abc)
                for (char d : abc)
                    for (char e : abc)
                        if (a < b && b > c && c < d && d > e)
                            family.push_back(packed({a, b, c, c, c, c, d, e}));
    EXPECT_EQ(sorted(group), sorted(family));
}

TEST(CoreTable, CoresWithoutEqualNeighboursAreExactlyTheLandmarkFamily) {
    const CoreSet set;
    const size_t expected_per_length[] = {0, 721, 4247, 9601, 10822, 6064, 1665, 0};
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
        std::set<uint32_t> in_table, by_rule;
        for (uint32_t v : decoded().cores[length])
            if (longest_run(letters(v, length)) == 1) in_table.insert(v);
        // Every string without equal neighbours: a first letter, then one of the three others.
        std::string s(length, 'A');
        uint64_t combinations = 4;
        for (int i = 1; i < length; ++i) combinations *= 3;
        for (uint64_t n = 0; n < combinations; ++n) {
            uint64_t rest = n;
            int code = int(rest % 4);
            rest /= 4;
            s[0] = "ACGT"[code];
            for (int i = 1; i < length; ++i) {
                code = (code + 1 + int(rest % 3)) & 3;
                rest /= 3;
                s[i] = "ACGT"[code];
            }
            if (no_equal_neighbour_core(s)) by_rule.insert(packed(s));
        }
        EXPECT_EQ(by_rule.size(), expected_per_length[length - MIN_LENGTH]) << "length " << length;
        EXPECT_TRUE(in_table == by_rule) << "length " << length;
    }
}

TEST(CoreTable, EveryTwoLetterStringBeginsACore) {
    std::set<std::string> starts;
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length)
        for (uint32_t v : decoded().cores[length])
            starts.insert(letters(v >> (2 * (length - 2)), 2));
    EXPECT_EQ(starts.size(), size_t{16});
}

TEST(CoreTable, StructuralPropertiesHoldForEveryCore) {
    const CoreSet set;
    int64_t long_runs = 0, end_rule = 0, inside_another = 0, bad_length15 = 0;
    std::string first_inside;
    for (int length = MIN_LENGTH; length <= MAX_LENGTH; ++length) {
        for (uint32_t v : decoded().cores[length]) {
            const std::string s = letters(v, length);
            if (longest_run(s) == length) continue;  // the four strings of eight equal letters
            if (longest_run(s) > 4) ++long_runs;
            if (s[length - 3] > s[length - 2] ||
                (s[length - 3] == s[length - 2] && s[length - 2] == s[length - 1]))
                ++end_rule;
            // A core may hold another only as its start or its end.
            for (int start = 1; start < length; ++start)
                for (int sub = MIN_LENGTH; start + sub <= length - 1; ++sub)
                    if (set.contains((v >> (2 * (length - start - sub))) & ((1u << (2 * sub)) - 1),
                                     sub)) {
                        if (inside_another++ == 0) first_inside = s;
                    }
            if (length == 15) {
                bool ends_with_four_and_one =
                    s.substr(10, 4) == std::string(4, s[10]) && s[14] != s[13];
                bool earlier_four = false;
                for (int i = 0; i + 4 <= 10; ++i)
                    earlier_four = earlier_four || s.substr(i, 4) == std::string(4, s[i]);
                if (!ends_with_four_and_one || !earlier_four) ++bad_length15;
            }
        }
    }
    EXPECT_EQ(long_runs, 0);
    EXPECT_EQ(end_rule, 0);
    EXPECT_EQ(inside_another, 0) << "first: " << first_inside;
    EXPECT_EQ(bad_length15, 0);
    // A longer core may end with a shorter one.
    EXPECT_TRUE(set.contains(packed("ACCCGGTGGGGC"), 12));
    EXPECT_TRUE(set.contains(packed("GGACCCGGTGGGGC"), 14));
}

TEST(CoreTable, AutomatonHasTheTableNodeCountsPerDepth) {
    CoreNode* root = core_automaton_build();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(core_node_count, 6927824);
    // After linking every transition is complete; the trie edges are exactly those that go one
    // level deeper, so following only those reaches each node once.
    std::vector<int64_t> per_depth(MAX_LENGTH + 2, 0);
    std::vector<const CoreNode*> stack = {root};
    int64_t cores = 0;
    while (!stack.empty()) {
        const CoreNode* node = stack.back();
        stack.pop_back();
        ++per_depth[node->depth];
        cores += node->is_core;
        for (int code = 0; code < 4; code++) {
            const CoreNode* next = core_next(root, node, code);
            if (next->depth == node->depth + 1) stack.push_back(next);
        }
    }
    core_automaton_free(root);
    EXPECT_EQ(per_depth,
              (std::vector<int64_t>{1, 4, 16, 40, 111, 378, 1384, 4714, 15482, 51211, 165881,
                                    489008, 1220769, 2302000, 2669497, 7329, 0}));
    EXPECT_EQ(cores, 4573051);
}

}  // namespace
