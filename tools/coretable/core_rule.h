// The rule that decides which strings of lengths 9 to 14 are cores, shared by the table generator
// and the figure enumerator. Letters are codes A 0 < C 1 < G 2 < T 3.
//
// A string is split into maximal runs of equal letters. Landmarks, in position order:
//   peak:   an inner run higher than both neighbouring runs (length 1-4); context is the run
//           widened by one letter on each side.
//   valley: a single letter at i, 2 <= i <= L-3, with s[i-2] >= s[i-1] > s[i] < s[i+1] <= s[i+2];
//           context [i-2, i+2].
//   run:    an inner run of 3 or 4 equal letters that is neither a peak nor next to a valley
//           (a run of 3 gives one landmark, a run of 4 two); context is the run widened by one.
// The string is a core when four consecutive landmarks span it (the first context starts at the
// first letter, the last ends at the last letter), their letters a b c d satisfy a < b > c, or
// a > b < c < d, or b = c != d, and no two neighbouring letters both lie outside the four
// contexts (the context of a run of 3 or 4 that lost its landmark next to a valley counts as
// covering too).
//
// Length 15 closes strings whose last landmark is a final run of exactly four followed by one
// other letter (a run of four can end no earlier letter): such a string is a core when a window
// as above ends with that run's landmark and its letters satisfy b = c != d with the second
// landmark coming from a run of four. So every core of length 15 is a 14-letter non-core (it
// ends in four equal letters) followed by any of the three letters other than its last.
#pragma once

#include <cstdint>

namespace coretable {

constexpr int MAX_LENGTH = 15;

// Switches for the variants the enumerator compares; the defaults are the shipped rule.
struct RuleOptions {
    bool cover_condition = true;  // the neighbouring-uncovered test above
};

struct Landmark {
    int letter;
    int lo;  // context, inclusive
    int hi;
    int run;  // index of the run the landmark belongs to
};

// s holds `length` codes 0..3. Lengths outside 9..15 are never cores by this rule.
inline bool rule_is_core(const uint8_t* s, int length, const RuleOptions& options) {
    if (length < 9 || length > MAX_LENGTH) return false;
    int run_start[MAX_LENGTH], run_end[MAX_LENGTH], run_letter[MAX_LENGTH];
    int runs = 0;
    for (int i = 0; i < length;) {
        int j = i;
        while (j + 1 < length && s[j + 1] == s[i]) ++j;
        if (j - i + 1 > 4) return false;
        run_start[runs] = i;
        run_end[runs] = j;
        run_letter[runs] = s[i];
        ++runs;
        i = j + 1;
    }
    bool is_peak[MAX_LENGTH] = {}, is_valley[MAX_LENGTH] = {};
    for (int r = 1; r + 1 < runs; ++r) {
        int x = run_letter[r];
        if (run_letter[r - 1] < x && x > run_letter[r + 1]) {
            is_peak[r] = true;
        } else if (run_start[r] == run_end[r]) {
            int i = run_start[r];
            if (i >= 2 && i <= length - 3 && s[i - 2] >= s[i - 1] && s[i - 1] > s[i] &&
                s[i] < s[i + 1] && s[i + 1] <= s[i + 2])
                is_valley[r] = true;
        }
    }
    Landmark marks[2 * MAX_LENGTH];
    int mark_count = 0;
    uint32_t lost_run_cover = 0;  // contexts of long runs that lost their landmark to a valley
    for (int r = 1; r + 1 < runs; ++r) {
        int lo = run_start[r] - 1, hi = run_end[r] + 1;
        int run_length = run_end[r] - run_start[r] + 1;
        if (is_peak[r]) {
            marks[mark_count++] = {run_letter[r], lo, hi, r};
        } else if (is_valley[r]) {
            int i = run_start[r];
            marks[mark_count++] = {run_letter[r], i - 2, i + 2, r};
        } else if (run_length >= 3) {
            if (is_valley[r - 1] || is_valley[r + 1]) {
                lost_run_cover |= ((1u << (hi - lo + 1)) - 1) << lo;
                continue;
            }
            for (int k = 0; k < run_length - 2; ++k)
                marks[mark_count++] = {run_letter[r], lo, hi, r};
        }
    }
    const uint32_t full = (1u << length) - 1;
    for (int k = 0; k + 4 <= mark_count; ++k) {
        const Landmark* m = marks + k;
        int a = m[0].letter, b = m[1].letter, c = m[2].letter, d = m[3].letter;
        if (!((a < b && b > c) || (a > b && b < c && c < d) || (b == c && c != d))) continue;
        if (m[0].lo != 0 || m[3].hi != length - 1) continue;
        if (length == MAX_LENGTH) {
            int last = runs - 2;
            bool closes_run_of_four = m[3].run == last && run_end[last] - run_start[last] == 3 &&
                                      run_start[runs - 1] == length - 1;
            bool second_from_run_of_four = run_end[m[1].run] - run_start[m[1].run] == 3;
            if (!closes_run_of_four || !second_from_run_of_four || !(b == c && c != d)) continue;
        }
        if (options.cover_condition) {
            uint32_t covered = lost_run_cover;
            for (int t = 0; t < 4; ++t) covered |= ((1u << (m[t].hi - m[t].lo + 1)) - 1) << m[t].lo;
            uint32_t uncovered = ~covered & full;
            if (uncovered & (uncovered >> 1)) continue;
        }
        return true;
    }
    return false;
}

}  // namespace coretable
