// The program's own file formats, in one place that every module may include: it includes
// nothing of ours and holds no state.
#pragma once

#include <cstdint>

// Integers of the program's own files (temporary sets, output headers) are little-endian.
inline void put_le32(uint8_t* out, int32_t value) {
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_le64(uint8_t* out, int64_t value) {
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int32_t get_le32(const uint8_t* in) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(v);
}
inline int64_t get_le64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(in[i]) << (8 * i);
    return static_cast<int64_t>(v);
}
