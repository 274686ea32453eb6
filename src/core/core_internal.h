// Pieces of the core automaton that only the module and tests reach: building an automaton from
// strings or from any packed table, and resolving the failure and output links.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core.h"

// Starts an empty automaton: returns its root (depth 0, id 0, not a core) and sets
// core_node_count to 0. `capacity` is the most nodes, root included, that the automaton may
// ever hold; only touched memory is committed, so a generous figure costs address space only.
// Free it with core_automaton_free.
CoreNode* core_root_new(int64_t capacity = int64_t{1} << 24);

// Adds one core (a NUL-terminated string of letters, at most 255 of them, coded by base_code)
// below `root`, creating the missing nodes and counting them in core_node_count.
void core_insert(const char* string, CoreNode* root);

// Sets fail, output and the breadth-first ids and completes the transitions. Call once, after
// the last core_insert.
void core_automaton_link(CoreNode* root);

// Builds an automaton from a packed table in the built-in format (groups of 16-bit length L,
// 32-bit count, then count entries of ceil(L / 4) little-endian bytes); groups whose count is 0
// or less are skipped. The table is trusted: its groups must fill it exactly and L must lie
// between 1 and 32.
CoreNode* core_automaton_build_from(const uint8_t* table, size_t size);

// The failure node of `node`, which belongs to the automaton of `root`.
inline CoreNode* core_fail(CoreNode* root, const CoreNode* node) { return root + node->fail; }
// The output node of `node` (the longest core ending its string), or null.
inline CoreNode* core_output(CoreNode* root, const CoreNode* node) {
    return node->output != 0 ? root + node->output : nullptr;
}
