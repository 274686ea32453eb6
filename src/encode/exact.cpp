#include "encode/exact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/settings.h"

namespace {

EVP_MD_CTX* md5_context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

void put_bytes(std::vector<uint8_t>* out, const char* data, size_t size) {
    out->insert(out->end(), data, data + size);
}

// What a letter of the bases line asks of the side record: CLASS_LETTER for every letter but
// A, C, G, T and N (the letter itself is kept), CLASS_STORED_N for every letter stored as N (its
// quality is kept).
constexpr uint8_t CLASS_LETTER = 1;
constexpr uint8_t CLASS_STORED_N = 2;

// Class bits for each byte value, built at compile time: 'A' gives 0, 'a' gives 1 (its case is
// kept, but it is stored as A with its quality), 'N' gives 2 and 'R' gives 3. The second test must
// accept the same letters as exact_stored_letter, or qualities under an N would be lost.
struct LetterClasses {
    uint8_t of[256];
    constexpr LetterClasses() : of() {
        for (int c = 0; c < 256; c++) {
            const bool kept = c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N';
            const bool base = c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'a' ||
                              c == 'c' || c == 'g' || c == 't';
            of[c] = static_cast<uint8_t>((kept ? 0 : CLASS_LETTER) | (base ? 0 : CLASS_STORED_N));
        }
    }
};
constexpr LetterClasses LETTER_CLASSES;
constexpr const uint8_t* LETTER_CLASS = LETTER_CLASSES.of;

// Edits that make the second end's name from the first end's: the same length and at most this
// many differing bytes, else the whole name is stored.
constexpr int MAX_NAME_EDITS = 8;

}  // namespace

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) fatal("Cannot set up an MD5 digest\n");
    reset();
}

Md5::~Md5() { EVP_MD_CTX_free(md5_context(context_)); }

// Restarts the existing context, so one Md5 can serve part after part.
void Md5::reset() {
    if (EVP_DigestInit_ex(md5_context(context_), EVP_md5(), nullptr) != 1)
        fatal("Cannot set up an MD5 digest\n");
}

void Md5::update(const void* data, size_t size) {
    if (size > 0 && EVP_DigestUpdate(md5_context(context_), data, size) != 1)
        fatal("Cannot compute an MD5 digest\n");
}

void Md5::final(uint8_t out[16]) {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md5_context(context_), out, &length) != 1 || length != 16)
        fatal("Cannot compute an MD5 digest\n");
}

// The earlier run is stopped first, so the resets below race with no thread. chunks_made_ must be
// 0 before take_free, which then makes a chunk instead of waiting for one. The threads start last,
// when all they read is set.
void DigestPipe::start(bool parts_apart) {
    stop();
    stopping_ = false;
    chunks_made_ = 0;
    part_digests_.clear();
    parts_sent_ = 0;
    whole_done_ = false;
    consumer_count_ = parts_apart ? 2 : 1;
    consumers_[0].whole = true;
    consumers_[0].part = !parts_apart;
    consumers_[1].whole = false;
    consumers_[1].part = true;
    free_.clear();
    chunk_ = take_free();
    used_ = 0;
    running_ = true;
    for (int c = 0; c < consumer_count_; c++)
        consumers_[c].thread = std::thread(&DigestPipe::run, this, &consumers_[c]);
}

void DigestPipe::append_slow(const void* data, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        // The inline append can leave a chunk exactly full without sending it; room is then 0,
        // nothing is copied, and the chunk is sent below before the loop goes on.
        const size_t room = CHUNK - used_;
        const size_t n = std::min(room, size);
        std::memcpy(chunk_->data.data() + used_, bytes, n);
        used_ += n;
        bytes += n;
        size -= n;
        if (used_ == CHUNK) send(false, false);
    }
}

// Hands the chunk being filled to every consumer and starts a new one, waiting while too many
// chunks are still being digested.
void DigestPipe::send(bool part_end, bool last) {
    std::shared_ptr<Item> item = std::move(chunk_);
    item->size = used_;
    item->part_end = part_end;
    item->last = last;
    // Set before the chunk is queued, because a consumer may count it down as soon as the lock is
    // released.
    item->pending = consumer_count_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c = 0; c < consumer_count_; c++) consumers_[c].queue.push_back(item);
    }
    changed_.notify_all();
    item.reset();
    // This wait is what bounds memory: with 8 chunks of 1 MiB in existence, the producer blocks
    // until one comes back.
    chunk_ = take_free();
    used_ = 0;
}

// A chunk to fill: a new one while fewer than MOST_CHUNKS exist, else the next one that every
// consumer is done with (the memory of a chunk is touched once, not once per use).
std::shared_ptr<DigestPipe::Item> DigestPipe::take_free() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (free_.empty() && chunks_made_ < MOST_CHUNKS) {
        chunks_made_++;
        // The megabyte is allocated and zeroed without the lock, so consumers can go on taking and
        // returning chunks.
        lock.unlock();
        auto item = std::make_shared<Item>();
        item->data.resize(CHUNK);
        return item;
    }
    changed_.wait(lock, [this] { return !free_.empty(); });
    std::shared_ptr<Item> item = std::move(free_.back());
    free_.pop_back();
    return item;
}

// One consumer's thread: takes chunks in queue order until the one marked last, or until stop.
void DigestPipe::run(Consumer* consumer) {
    Md5 md5;
    bool ended_part = false;  // a part's digest was taken from md5 since its last reset
    for (;;) {
        std::shared_ptr<Item> item;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !consumer->queue.empty(); });
            // Tested before the queue, so a stop drops chunks still waiting instead of digesting
            // them.
            if (stopping_) return;
            item = std::move(consumer->queue.front());
            consumer->queue.pop_front();
        }
        // Hashed outside the lock: both consumers may read the same chunk at once, and it is not
        // refilled until pending reaches 0.
        md5.update(item->data.data(), item->size);
        uint8_t digest[16];
        const bool part_end = item->part_end && consumer->part;
        if (part_end) {
            md5.final(digest);
            md5.reset();
            ended_part = true;
        }
        // Copied now, since the item may be moved from below and refilled by the producer.
        const bool last = item->last;
        const bool whole_end = last && consumer->whole;
        // One consumer for both: the text had one part, whose digest is the whole one.
        const bool whole_is_part = whole_end && consumer->part && ended_part;
        // After a part end md5 has been reset, so a final here would give the digest of no bytes;
        // the part's digest is copied below instead. whole_ needs no lock, as one consumer writes
        // it and finish reads it after the join.
        if (whole_end && !whole_is_part) md5.final(whole_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (part_end) part_digests_.emplace_back();
            if (part_end) std::memcpy(part_digests_.back().data(), digest, 16);
            if (whole_is_part) std::memcpy(whole_, part_digests_.back().data(), 16);
            if (whole_end) whole_done_ = true;
            if (--item->pending == 0) free_.push_back(std::move(item));
        }
        changed_.notify_all();
        if (last) return;
    }
}

// Sends the chunk even when it is empty, so a part without text still gets a digest. With a single
// consumer a second part is refused, because the part's digest doubles as the whole text's.
void DigestPipe::end_part() {
    if (consumer_count_ == 1 && parts_sent_ > 0)
        fatal("Internal error: a second part in a digest of one part\n");
    send(true, false);
    parts_sent_++;
}

void DigestPipe::part_digest(size_t index, uint8_t out[16]) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An index not yet ended would otherwise wait forever, since only the producer, which is the
    // caller, can end a part.
    if (index >= parts_sent_) fatal("Internal error: the digest of a part not ended\n");
    changed_.wait(lock, [&] { return part_digests_.size() > index; });
    std::memcpy(out, part_digests_[index].data(), 16);
}

// The chunk marked last may be empty; it makes each consumer return after digesting all before it.
// With running_ false, a later stop or the destructor does nothing.
void DigestPipe::finish(uint8_t out[16]) {
    send(false, true);
    for (int c = 0; c < consumer_count_; c++) consumers_[c].thread.join();
    running_ = false;
    if (!whole_done_) fatal("Internal error: a digest ended without its text\n");
    std::memcpy(out, whole_, 16);
}

void DigestPipe::stop() {
    if (!running_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so a consumer cannot miss the wake-up between testing the flag and
        // going to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    for (int c = 0; c < consumer_count_; c++) {
        if (consumers_[c].thread.joinable()) consumers_[c].thread.join();
        // Leftover chunks must go, or the next start would digest them as its own text.
        consumers_[c].queue.clear();
    }
    running_ = false;
}

void md5_hex(const uint8_t digest[16], char out[33]) {
    static const char DIGITS[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = DIGITS[digest[i] >> 4];
        out[2 * i + 1] = DIGITS[digest[i] & 15];
    }
    out[32] = '\0';
}

// Line ends LF, LF, CRLF become the runs (0, 2) and (1, 1).
void blank_runs_add(BlankRuns* runs, uint8_t end_class) {
    if (!runs->empty() && runs->back().first == end_class)
        runs->back().second++;
    else
        runs->emplace_back(end_class, 1);
}

void exact_record_encode(const ExactLines& lines, int32_t stored_length,
                         std::vector<uint8_t>* out) {
    const bool long_read = stored_length == 0;
    const int32_t length = lines.length;
    const int32_t stored = long_read ? 0 : std::min(length, stored_length);
    uint8_t flags = long_read ? EXACT_LONG : 0;
    if (lines.blank_count > 0) flags |= EXACT_BLANKS;
    const bool plus_name = lines.plus_length > 0 && lines.plus_length == lines.name_length &&
                           std::memcmp(lines.plus, lines.name, lines.plus_length) == 0;
    if (lines.plus_length > 0) flags |= EXACT_PLUS_TEXT;
    if (plus_name) flags |= EXACT_PLUS_NAME;
    if (!long_read && length != stored_length) flags |= EXACT_LENGTH;
    // One pass finds whether the read holds anything but A, C, G and T, as most reads do not.
    uint8_t classes = 0;
    for (int32_t i = 0; i < stored; i++)
        classes |= LETTER_CLASS[static_cast<uint8_t>(lines.bases[i])];
    int32_t letters = 0;
    if (classes & CLASS_LETTER) {
        for (int32_t i = 0; i < stored; i++)
            if (LETTER_CLASS[static_cast<uint8_t>(lines.bases[i])] & CLASS_LETTER) letters++;
    }
    if (letters > 0) flags |= EXACT_LETTERS;

    int32_t edits = -1;  // second end: byte changes to the first end's name, -1 for a full name
    if (lines.first_name == nullptr) {
        if (lines.name_length > EXACT_BLOCK_NAME) flags |= EXACT_NAME_REST;
    } else {
        if (lines.name_length == lines.first_name_length) {
            edits = 0;
            for (int32_t i = 0; i < lines.name_length && edits <= MAX_NAME_EDITS; i++)
                if (lines.name[i] != lines.first_name[i]) edits++;
            if (edits > MAX_NAME_EDITS) edits = -1;
        }
        if (edits < 0) flags |= EXACT_NAME_FULL;
        if (edits > 0) flags |= EXACT_NAME_EDITS;
    }

    out->push_back(static_cast<uint8_t>(lines.ends[0] | lines.ends[1] << 2 | lines.ends[2] << 4 |
                                        lines.ends[3] << 6));
    out->push_back(flags);
    if (flags & EXACT_BLANKS) {
        varint_put(out, lines.blank_count);
        for (size_t b = 0; b < lines.blank_count; b++) {
            out->push_back(lines.blanks[b].first);
            varint_put(out, lines.blanks[b].second);
        }
    }
    if ((flags & EXACT_PLUS_TEXT) && !plus_name) {
        varint_put(out, static_cast<uint64_t>(lines.plus_length));
        put_bytes(out, lines.plus, static_cast<size_t>(lines.plus_length));
    }
    if (flags & EXACT_LENGTH) varint_put(out, static_cast<uint64_t>(length));
    if (flags & EXACT_LETTERS) {
        varint_put(out, static_cast<uint64_t>(letters));
        int32_t previous = -1;
        for (int32_t i = 0; i < stored; i++) {
            const char c = lines.bases[i];
            if (!(LETTER_CLASS[static_cast<uint8_t>(c)] & CLASS_LETTER)) continue;
            varint_put(out, static_cast<uint64_t>(i - previous - 1));
            out->push_back(static_cast<uint8_t>(c));
            previous = i;
        }
    }
    if (lines.first_name == nullptr) {
        if (flags & EXACT_NAME_REST) {
            const int32_t rest = lines.name_length - EXACT_BLOCK_NAME;
            varint_put(out, static_cast<uint64_t>(rest));
            put_bytes(out, lines.name + EXACT_BLOCK_NAME, static_cast<size_t>(rest));
        }
    } else if (edits < 0) {
        varint_put(out, static_cast<uint64_t>(lines.name_length));
        put_bytes(out, lines.name, static_cast<size_t>(lines.name_length));
    } else if (edits > 0) {
        varint_put(out, static_cast<uint64_t>(edits));
        int32_t previous = -1;
        for (int32_t i = 0; i < lines.name_length; i++) {
            if (lines.name[i] == lines.first_name[i]) continue;
            varint_put(out, static_cast<uint64_t>(i - previous - 1));
            out->push_back(static_cast<uint8_t>(lines.name[i]));
            previous = i;
        }
    }
    // The qualities of the stored positions whose stored letter is N: there the stored quality
    // only marks the N.
    if (classes & CLASS_STORED_N) {
        for (int32_t i = 0; i < stored; i++)
            if (LETTER_CLASS[static_cast<uint8_t>(lines.bases[i])] & CLASS_STORED_N)
                out->push_back(static_cast<uint8_t>(lines.quality[i]));
    }
    if (!long_read && length > stored_length) {
        put_bytes(out, lines.bases + stored_length, static_cast<size_t>(length - stored_length));
        put_bytes(out, lines.quality + stored_length, static_cast<size_t>(length - stored_length));
    }
}

void exact_long_encode(const ExactLines& lines, std::vector<uint8_t>* out) {
    varint_put(out, static_cast<uint64_t>(lines.length));
    put_bytes(out, lines.bases, static_cast<size_t>(lines.length));
    put_bytes(out, lines.quality, static_cast<size_t>(lines.length));
}
