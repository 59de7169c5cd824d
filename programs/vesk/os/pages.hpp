// Memory for the large buffers of a run, had from the system itself and given
// straight back to it: the C library may keep freed blocks in a per-thread
// arena, where memory that the run counts as given back still weighs on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::cli {

/// `size` bytes of fresh pages, or null when the system has none.
std::uint8_t* map_pages(std::size_t size);

/// Gives back what map_pages gave, with the same size.
void unmap_pages(std::uint8_t* pages, std::size_t size);

} // namespace vesk::cli
