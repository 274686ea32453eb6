// The built-in core dictionary and the multi-pattern automaton built from it, which chooses the
// core (and so the bucket) of every read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/bucket_list.h"

// Id of the root's bucket (reads without a core) in temporary sets: larger than every node id.
constexpr int32_t ROOT_BUCKET_ID = 1073741823;

// One automaton node, 32 bytes. All nodes of an automaton live in one arena that starts with the
// root, so a node is never freed on its own, and every link is stored as a 32-bit position in
// that arena (root + position is the node; position 0 is the root).
struct CoreNode {
    // After insertion: trie children (0 where none: the root is nobody's child). After linking:
    // the completed transition function, where 0 leads back to the root.
    uint32_t child[4];
    // Longest core that is a suffix of this node's string; 0 (the root, which is never a core)
    // when there is none.
    uint32_t output;
    // Longest proper suffix that is a node (0: the root, which is the failure node of depth-1
    // nodes and of the root itself).
    uint32_t fail;
    int32_t id;       // breadth-first number: root 0, others 1..core_node_count
    uint8_t depth;    // string length, 0 for the root (cores are at most 255 letters)
    uint8_t is_core;  // 1 if the node's string is a core
};

// What a run counts and stores per node, kept beside the nodes rather than in them: the search
// reads only the nodes, and the pages of these arrays are committed only when a node that lies
// in them is counted or takes a record, so a run that touches few nodes costs little memory.
struct CoreRunState {
    // Records ever appended to each node's bucket in the run, by arena position. Increased by
    // the workers of the main pass; read by core_find on other workers (relaxed loads).
    std::atomic<uint64_t>* hits;
    Bucket* buckets;  // each node's bucket, by arena position
};

// The run state of an automaton sits in the 64 bytes before its root.
constexpr size_t CORE_RUN_STATE_OFFSET = 64;
inline const CoreRunState* core_run_state(const CoreNode* root) {
    return reinterpret_cast<const CoreRunState*>(reinterpret_cast<const char*>(root) -
                                                 CORE_RUN_STATE_OFFSET);
}
// The node reached from `node` by the letter `code` (a linked automaton).
inline CoreNode* core_next(CoreNode* root, const CoreNode* node, int code) {
    return root + node->child[code];
}
inline const CoreNode* core_next(const CoreNode* root, const CoreNode* node, int code) {
    return root + node->child[code];
}
inline std::atomic<uint64_t>& core_hits(const CoreNode* root, const CoreNode* node) {
    return core_run_state(root)->hits[node - root];
}
inline Bucket* core_bucket(const CoreNode* root, const CoreNode* node) {
    return &core_run_state(root)->buckets[node - root];
}

// Fixed-capacity ring used by every breadth-first walk; never grows, no overflow check.
struct NodeQueue {
    CoreNode** items;
    int32_t capacity;
    int32_t head;   // slot of the next item to take
    int32_t tail;   // slot where the next item goes
    int32_t count;  // items held
};

// Number of non-root nodes (6,927,824 for the built-in table); set by the build.
extern int32_t core_node_count;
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

// Builds the automaton from the built-in core table; returns the root. The work is shared among
// settings.threads workers. Ends the process through fatal() when memory for it cannot be had.
CoreNode* core_automaton_build();
// True when every node of the (linked) automaton sits at the arena position equal to its id, as
// the table builds place them: a walk over positions then meets the nodes in id order.
bool core_positions_are_ids(const CoreNode* root);
// Empties every bucket and sets every hit count back to 0 (the entries are not freed).
void core_run_state_clear(CoreNode* root);
// Releases every node and the run state; the entries its buckets still link belong to the
// entry arenas and are left alone.
void core_automaton_free(CoreNode* root);
// The chosen node for a read's bases (ended by NUL or line feed): among the longest cores ending
// at each position, the one with most hits, then the longer, then the first; the root if none.
// 'N' restarts matching; every other byte moves as base_code maps it. Reads only; safe on all
// workers at once.
CoreNode* core_find(const char* bases, CoreNode* root);

// The two halves of core_find, for a caller that walks many reads at once and makes the choices
// in read order afterwards: the walk depends on the bases alone, the choice on the hits.
struct CoreCandidate {
    uint32_t position;  // arena position of the longest core ending at a base
    uint32_t depth;     // its length
};
// Stores the candidates of the bases (ended by NUL or line feed) in position order, a candidate
// that repeats the one before it dropped, and returns their count: at most one per base, so
// `out` must hold as many entries as the read has bases. Reads only; safe on all workers.
int core_candidates(const char* bases, CoreNode* root, CoreCandidate* out);
// The choice of core_find among candidates by the current hits; the root when there are none.
CoreNode* core_choose(CoreNode* root, const CoreCandidate* candidates, int count);

void node_queue_init(NodeQueue* queue, int32_t capacity);
void node_queue_push(NodeQueue* queue, CoreNode* node);
CoreNode* node_queue_pop(NodeQueue* queue);
void node_queue_free(NodeQueue* queue);

// The packed core table built into the program (groups of 16-bit length, 32-bit count and
// little-endian packed entries).
const uint8_t* core_table_data();
size_t core_table_size();
