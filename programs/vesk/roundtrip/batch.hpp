// One packed batch: the archive's unit, alive from packing until written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "roundtrip/buffer_pool.hpp"

namespace vesk::cli::roundtrip {

struct Batch {
    std::size_t number = 0;
    std::size_t packing_class = 0;
    Buffer buffer;          // the packed bytes; none for a file streamed
    Buffer spare;           // for duplicates of earlier files larger than `buffer`
    std::uint64_t packed = 0;
    std::vector<std::size_t> stored;         // entries whose bytes are here
    std::vector<std::size_t> copies;         // duplicates of those entries
    std::vector<std::size_t> earlier_copies; // duplicates of entries of earlier batches
    std::vector<std::size_t> streamed;       // too large for a batch, fingerprinted already
    std::vector<std::size_t> written;        // filled by writing, for the compare
};

} // namespace vesk::cli::roundtrip
