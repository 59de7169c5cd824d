// The process service: the program's entry point, the terminal, memory pages
// for large buffers, the environment, and stopping for a test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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

// The environment, and a process stopped until it is told to go on: what the
// pause points of roundtrip (roundtrip/pause_points.hpp) are made of.

/// The value of the environment variable `name`, taken out of the environment
/// so that no process started later inherits it; empty when it is not set.
std::optional<std::string> take_environment_variable(const char* name);

/// Whether the process can stop itself until it is told to go on: on POSIX
/// (SIGSTOP, then SIGCONT); not on Windows.
extern const bool can_stop_itself;

/// Stops the process until it is told to go on; nothing where it cannot.
void stop_until_continued();

} // namespace vesk::cli
