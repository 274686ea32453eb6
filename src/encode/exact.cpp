#include "encode/exact.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/settings.h"

namespace {

ExactDigests run_digests;

EVP_MD_CTX* md5_context(void* context) { return static_cast<EVP_MD_CTX*>(context); }

void put_bytes(std::vector<uint8_t>* out, const char* data, size_t size) {
    out->insert(out->end(), data, data + size);
}

// Edits that make the second end's name from the first end's: the same length and at most this
// many differing bytes, else the whole name is stored.
constexpr int MAX_NAME_EDITS = 8;

}  // namespace

Md5::Md5() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) fatal("Cannot set up an MD5 digest\n");
    reset();
}

Md5::~Md5() { EVP_MD_CTX_free(md5_context(context_)); }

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

void md5_hex(const uint8_t digest[16], char out[33]) {
    static const char DIGITS[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[2 * i] = DIGITS[digest[i] >> 4];
        out[2 * i + 1] = DIGITS[digest[i] & 15];
    }
    out[32] = '\0';
}

const ExactDigests& exact_run_digests() { return run_digests; }
void exact_set_run_digests(const ExactDigests& digests) { run_digests = digests; }

void blank_runs_add(BlankRuns* runs, uint8_t end_class) {
    if (!runs->empty() && runs->back().first == end_class)
        runs->back().second++;
    else
        runs->emplace_back(end_class, 1);
}

void exact_record_encode(const ExactLines& lines, int32_t stored_length,
                         std::vector<uint8_t>* out) {
    const int32_t length = lines.length;
    const int32_t stored = std::min(length, stored_length);
    uint8_t flags = 0;
    if (lines.blanks != nullptr && !lines.blanks->empty()) flags |= EXACT_BLANKS;
    const bool plus_name = lines.plus_length > 0 && lines.plus_length == lines.name_length &&
                           std::memcmp(lines.plus, lines.name, lines.plus_length) == 0;
    if (lines.plus_length > 0) flags |= EXACT_PLUS_TEXT;
    if (plus_name) flags |= EXACT_PLUS_NAME;
    if (length != stored_length) flags |= EXACT_LENGTH;
    int32_t letters = 0;
    for (int32_t i = 0; i < stored; i++) {
        const char c = lines.bases[i];
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T' && c != 'N') letters++;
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
        varint_put(out, lines.blanks->size());
        for (const auto& run : *lines.blanks) {
            out->push_back(run.first);
            varint_put(out, run.second);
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
            if (c == 'A' || c == 'C' || c == 'G' || c == 'T' || c == 'N') continue;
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
    for (int32_t i = 0; i < stored; i++)
        if (exact_stored_letter(lines.bases[i]) == 'N')
            out->push_back(static_cast<uint8_t>(lines.quality[i]));
    if (length > stored_length) {
        put_bytes(out, lines.bases + stored_length, static_cast<size_t>(length - stored_length));
        put_bytes(out, lines.quality + stored_length, static_cast<size_t>(length - stored_length));
    }
}
