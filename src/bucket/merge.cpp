// The merge of temporary sets: sweeps that join groups of sets, bucket by bucket, into the
// highest-numbered member of each group until only the last set is left.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "bucket/bucket.h"
#include "bucket/bucket_internal.h"

namespace {

uint8_t* merged_index = nullptr;

// A group of c sets needs 1 + 2c streams at once (work file, each member's index and data).
constexpr int MAX_GROUP_SIZE = (TEMP_STREAM_COUNT - 1) / 2;

void work_file_path(char* out, int k) {
    int length = std::snprintf(out, TEXT_SIZE, "%s/t_TMP_%d.tmp", settings.temp_dir, k);
    if (length < 0 || length >= TEXT_SIZE)
        fatal("Temporary directory name is too long: %s\n", settings.temp_dir);
}

void ensure_merged_index() {
    if (merged_index != nullptr) return;
    // Only the pages the entries touch become resident.
    merged_index = static_cast<uint8_t*>(std::malloc(MERGED_INDEX_SIZE));
    if (merged_index == nullptr) fatal("Cannot allocate the merged index of the temporary sets\n");
}

// The next bucket id of an index, or BUCKET_ID_END at its end. An index cut inside an id or
// holding an id no bucket can have is fatal.
int32_t read_head_id(Stream* index, const char* path) {
    uint8_t bytes[4];
    int64_t got = stream_read(index, bytes, 4);
    if (got == 0) return BUCKET_ID_END;
    if (got != 4) fatal("Temporary file %s is shorter than its index says\n", path);
    int32_t id = get_le32(bytes);
    if (id < 0 || id > ROOT_BUCKET_ID)
        fatal("Temporary file %s has a damaged index (bucket id %d)\n", path, id);
    return id;
}

// The member with the smallest head id, the lowest position among equals; `current` when every
// member is used up.
int choose_member(const int32_t* head, int member_count, int current) {
    int32_t smallest = BUCKET_ID_END;
    for (int p = 0; p < member_count; p++) {
        if (head[p] < smallest) {
            smallest = head[p];
            current = p;
        }
    }
    return current;
}

void merge_group(const std::vector<int32_t>& group) {
    const int member_count = static_cast<int>(group.size());
    const int32_t last = group.back();
    const bool two_ends = bucket_two_ends();
    char work[TEXT_SIZE];
    char target[TEXT_SIZE];

    int64_t index_length = 0;
    for (int i = 0; i < set_data_file_count(two_ends); i++) {
        const int k = SET_DATA_FILES[i];
        index_length = merge_temp_stream(group.data(), member_count, k);
        work_file_path(work, k);
        temp_set_path(target, last, k);
        // The work file holds the only copy of these bytes now: losing it loses reads.
        if (std::rename(work, target) != 0)
            fatal("Cannot rename temporary file %s to %s: %s\n", work, target,
                  std::strerror(errno));
    }
    for (int32_t member : group) {
        temp_set_path(target, member, SET_INDEX);
        std::remove(target);
    }

    temp_set_path(target, last, SET_INDEX);
    Stream* index = &temp_streams[SET_INDEX];
    stream_open(index, target, 1);
    if (!stream_is_open(index))
        fatal("Cannot create temporary file %s: %s\n", target, std::strerror(errno));
    stream_write(index, merged_index, index_length);
    stream_close(index);
}

}  // namespace

uint8_t* merged_index_buffer() { return merged_index; }

void merged_index_release() {
    std::free(merged_index);
    merged_index = nullptr;
}

namespace {

// The members of a group while one of their data files is merged: member p reads its index from
// temp_streams[1 + p] and its file k from temp_streams[1 + member_count + p].
struct MergeMembers {
    int count;
    std::vector<std::vector<char>> index_paths;
    std::vector<std::vector<char>> data_paths;
    std::vector<int32_t> head;  // each member's next bucket id, BUCKET_ID_END when used up
    int active;                 // members not used up

    Stream* index(int p) const { return &temp_streams[1 + p]; }
    Stream* data(int p) const { return &temp_streams[1 + count + p]; }
};

// Opens every member's index and file k and reads the first id of each index.
void open_members(const int32_t* group, int member_count, int k, MergeMembers* members) {
    members->count = member_count;
    members->index_paths.assign(member_count, std::vector<char>(TEXT_SIZE));
    members->data_paths.assign(member_count, std::vector<char>(TEXT_SIZE));
    members->head.assign(member_count, 0);
    members->active = 0;
    for (int p = 0; p < member_count; p++) {
        const char* index_path = members->index_paths[p].data();
        const char* data_path = members->data_paths[p].data();
        temp_set_path(members->index_paths[p].data(), group[p], SET_INDEX);
        temp_set_path(members->data_paths[p].data(), group[p], k);
        stream_open(members->index(p), index_path, 0);
        if (!stream_is_open(members->index(p)))
            fatal("Cannot open temporary file %s: %s\n", index_path, std::strerror(errno));
        stream_open(members->data(p), data_path, 0);
        if (!stream_is_open(members->data(p)))
            fatal("Cannot open temporary file %s: %s\n", data_path, std::strerror(errno));
        members->head[p] = read_head_id(members->index(p), index_path);
        // A member with an empty index takes no part; counting it as active would never end.
        if (members->head[p] != BUCKET_ID_END) members->active++;
    }
}

// The byte count in file k of member p's current bucket: the rest of its index entry is read and
// the count at `position` taken.
int64_t read_bucket_size(const MergeMembers& members, int p, int counts, int position) {
    const char* index_path = members.index_paths[p].data();
    uint8_t count_bytes[SET_INDEX_ENTRY_MAX - 4];
    if (stream_read(members.index(p), count_bytes, 8 * counts) != 8 * counts)
        fatal("Temporary file %s is shorter than its index says\n", index_path);
    const int64_t size = get_le64(count_bytes + 8 * position);
    if (size < 0)
        fatal("Temporary file %s has a damaged index (byte count %lld)\n", index_path,
              static_cast<long long>(size));
    return size;
}

// Copies `size` bytes of member p's file k to `out`.
void copy_bucket_bytes(const MergeMembers& members, int p, int64_t size, Stream* out) {
    for (int64_t left = size; left > 0;) {
        int64_t piece = left < RECORD_BUFFER_SIZE ? left : RECORD_BUFFER_SIZE;
        // A data file cut short (a full disk while the set was written) ends the copy here
        // instead of waiting for bytes that never come.
        if (stream_read(members.data(p), copy_buffer, piece) != piece)
            fatal("Temporary file %s is shorter than its index says\n",
                  members.data_paths[p].data());
        stream_write(out, copy_buffer, piece);
        left -= piece;
    }
}

// Moves member p to its next bucket id, which must be larger than the one just copied.
void advance_member(MergeMembers* members, int p) {
    const char* index_path = members->index_paths[p].data();
    const int32_t copied = members->head[p];
    const int32_t next = read_head_id(members->index(p), index_path);
    if (next != BUCKET_ID_END && next <= copied)
        fatal("Temporary file %s has a damaged index (bucket ids out of order)\n", index_path);
    members->head[p] = next;
    if (next == BUCKET_ID_END) members->active--;
}

// Closes the members' streams and removes their files k.
void close_members(MergeMembers* members) {
    for (int p = 0; p < members->count; p++) {
        stream_close(members->index(p));
        stream_close(members->data(p));
        std::remove(members->data_paths[p].data());
    }
}

}  // namespace

int64_t merge_temp_stream(const int32_t* group, int member_count, int k) {
    ensure_merged_index();
    const int counts = set_data_file_count(bucket_two_ends());
    const int64_t entry_size = set_index_entry_size(bucket_two_ends());
    const int position = set_count_position(k);

    char work[TEXT_SIZE];
    work_file_path(work, k);
    Stream* out = &temp_streams[0];
    stream_open(out, work, 1);
    if (!stream_is_open(out))
        fatal("Cannot create temporary file %s: %s\n", work, std::strerror(errno));

    MergeMembers members;
    open_members(group, member_count, k, &members);

    // Buckets come out in id order; the bytes of one id from several members are joined in
    // member order, and the id's merged entry is written once its last member is copied.
    int current = choose_member(members.head.data(), member_count, 0);
    int64_t accumulated = 0;
    int64_t out_length = 0;
    while (members.active > 0) {
        const int64_t size = read_bucket_size(members, current, counts, position);
        copy_bucket_bytes(members, current, size, out);
        accumulated += size;

        const int32_t copied = members.head[current];
        advance_member(&members, current);
        current = choose_member(members.head.data(), member_count, current);
        if (members.head[current] != copied) {
            if (out_length + entry_size > MERGED_INDEX_SIZE)
                fatal("Temporary sets hold more buckets than the merged index can take\n");
            put_le32(merged_index + out_length, copied);
            put_le64(merged_index + out_length + 4 + 8 * position, accumulated);
            accumulated = 0;
            out_length += entry_size;
        }
    }

    stream_close(out);
    close_members(&members);
    return out_length;
}

void merge_temp_sets(int32_t count, int group_size) { merge_temp_set_range(0, count, group_size); }

void merge_temp_set_range(int32_t first, int32_t count, int group_size) {
    if (count <= 1) return;
    if (group_size < 2) group_size = 2;
    if (group_size > MAX_GROUP_SIZE) group_size = MAX_GROUP_SIZE;

    std::vector<uint8_t> taken(static_cast<size_t>(count) + 5, 0);
    std::vector<int32_t> group;
    for (;;) {
        int marked = 0;
        group.clear();
        for (int32_t i = 0; i < count; i++) {
            if (!taken[i]) {
                group.push_back(first + i);
                taken[i] = 1;
                marked++;
            }
            if (static_cast<int>(group.size()) == group_size || i == count - 1) {
                if (group.size() >= 2) merge_group(group);
                if (!group.empty()) taken[group.back() - first] = 0;
                group.clear();
            }
        }
        if (marked <= 1) break;
    }
}
