#include "dedup_table.hpp"

#include <cstdint>

namespace vesk::cli {

Table::Table(std::size_t files) {
    // Twice the files, rounded up to a power of two: a short probe for every
    // lookup. Never below 1024, under which the library would pick its own
    // default of 65536 slots; at most the library's largest, 2^31.
    std::uint64_t slots = 1024;
    while (slots < 2 * static_cast<std::uint64_t>(files) && slots < (std::uint64_t{1} << 31)) {
        slots *= 2;
    }
    table_ = dedup_create(static_cast<std::uint32_t>(slots));
}

} // namespace vesk::cli
