// The process service: the program's entry point, the terminal, memory pages
// for large buffers, and the pause points that tests stop a run at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paths.hpp"

namespace vesk::cli {

// The program's entry point on each system: main() on POSIX, wmain() on
// Windows, where the arguments arrive as UTF-16, as the library takes paths.

/// Runs the command line as the system gave it; the process's exit code.
int run_program(int argc, NativePath::value_type** argv);

// Whether the tool's error stream is a terminal, where a progress line may be drawn.

/// True when stderr is a terminal.
bool stderr_is_terminal();

// Memory for the large buffers of a run, had from the system itself and given
// straight back to it: the C library may keep freed blocks in a per-thread
// arena, where memory that the run counts as given back still weighs on it.

/// `size` bytes of fresh pages, or null when the system has none.
std::uint8_t* map_pages(std::size_t size);

/// Gives back what map_pages gave, with the same size.
void unmap_pages(std::uint8_t* pages, std::size_t size);

// A test seam: the run stops itself at a named point between its phases when
// the environment variable VESK_TEST_PAUSE names that point, so that a test can
// change the source or look at DEST at a moment it knows, then let it go on.

/// Stops the process (SIGSTOP on POSIX) when VESK_TEST_PAUSE is `point`.
void pause_point(std::string_view point);

} // namespace vesk::cli
