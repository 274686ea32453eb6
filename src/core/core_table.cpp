// Access to the packed core table that core_table.S embeds.
#include "core/core.h"

extern "C" {
extern const uint8_t dorvik_core_table_start[] __attribute__((visibility("hidden")));
extern const uint8_t dorvik_core_table_end[] __attribute__((visibility("hidden")));
}

const uint8_t* core_table_data() { return dorvik_core_table_start; }

size_t core_table_size() {
    return static_cast<size_t>(dorvik_core_table_end - dorvik_core_table_start);
}
