// The built-in core dictionary and the multi-pattern automaton built from it, which chooses the
// core (and so the bucket) of every read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/bucket_list.h"

// Id of the root's bucket (reads without a core) in temporary sets: larger than every node id.
constexpr int32_t ROOT_BUCKET_ID = 1073741823;

// One automaton node, 80 bytes. All nodes of an automaton live in one arena that starts with the
// root, so a node is never freed on its own, and the two links that only this module follows are
// stored as 32-bit positions in that arena (root + position is the node; see core_internal.h).
struct CoreNode {
    // After insertion: trie children (null where none). After linking: the completed transition
    // function, never null.
    CoreNode* child[4];
    // Longest core that is a suffix of this node's string, as its arena position; 0 (the root's
    // position, and the root is never a core) when there is none.
    uint32_t output;
    // Longest proper suffix that is a node, as its arena position (0: the root, which is the
    // failure node of depth-1 nodes and of the root itself).
    uint32_t fail;
    // Records ever appended to this node's bucket in the run. Increased inside the global
    // critical section; read by core_find on other workers without the lock (relaxed loads).
    std::atomic<uint64_t> hits;
    Bucket bucket;
    int32_t id;       // breadth-first number: root 0, others 1..core_node_count
    uint8_t depth;    // string length, 0 for the root (cores are at most 255 letters)
    uint8_t is_core;  // 1 if the node's string is a core
};

// Fixed-capacity ring used by every breadth-first walk; never grows, no overflow check.
struct NodeQueue {
    CoreNode** items;
    int32_t capacity;
    int32_t head;   // slot of the next item to take
    int32_t tail;   // slot where the next item goes
    int32_t count;  // items held
};

// Number of non-root nodes (7,240,380 for the built-in table); set by the build.
extern int32_t core_node_count;
// One byte per node id (core_node_count + 1), allocated by the build with undefined contents;
// the dump walk uses it as visited marks.
extern uint8_t* core_visit_marks;

// Letter codes indexed by any byte: A 0, C 1, G 2, T 3, every other byte 0.
struct BaseCodeTable {
    uint8_t code[256];
};
constexpr BaseCodeTable make_base_code_table() {
    BaseCodeTable table{};
    table.code[static_cast<unsigned char>('C')] = 1;
    table.code[static_cast<unsigned char>('G')] = 2;
    table.code[static_cast<unsigned char>('T')] = 3;
    return table;
}
inline constexpr BaseCodeTable BASE_CODES = make_base_code_table();

// Letter to 2-bit code: A 0, C 1, G 2, T 3, every other byte (N, lower case, anything) 0.
inline int base_code(char letter) { return BASE_CODES.code[static_cast<unsigned char>(letter)]; }

// Builds the automaton from the built-in core table; returns the root. Ends the process through
// fatal() when memory for it cannot be had.
CoreNode* core_automaton_build();
// Releases every node, the entries left in their buckets, and core_visit_marks.
void core_automaton_free(CoreNode* root);
// The chosen node for a read's bases (ended by NUL or line feed): among the longest cores ending
// at each position, the one with most hits, then the longer, then the first; the root if none.
// 'N' restarts matching; every other byte moves as base_code maps it. Reads only; safe on all
// workers at once.
CoreNode* core_find(const char* bases, CoreNode* root);

void node_queue_init(NodeQueue* queue, int32_t capacity);
void node_queue_push(NodeQueue* queue, CoreNode* node);
CoreNode* node_queue_pop(NodeQueue* queue);
void node_queue_free(NodeQueue* queue);

// The packed core table built into the program (groups of 16-bit length, 32-bit count and
// little-endian packed entries).
const uint8_t* core_table_data();
size_t core_table_size();
