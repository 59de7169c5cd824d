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

/// The processors this process may run on (taskset, a job's affinity), which
/// may be fewer than the machine has; 0 when the system cannot tell.
unsigned processors_usable();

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

// Interrupts: the signals that ask a run to end early (SIGINT, SIGTERM and
// SIGHUP on POSIX), held back from every thread and taken by one thread that
// waits for them, so that the run can clean up before it ends by the signal.
// Windows has no such signals here: a console's Ctrl+C ends the process there.

/// Whether interrupts are waited for here: on POSIX; not on Windows.
extern const bool interrupts_can_be_waited_for;

/// Holds the interrupting signals back in the calling thread, and so in every
/// thread started from it later. Called before any thread is started.
void hold_back_interrupts();

/// Lets the interrupting signals through again in the calling thread.
void let_interrupts_through();

/// Waits up to `milliseconds` for an interrupting signal held back: its
/// number, or 0 when none came (at once 0 where none are waited for).
int wait_for_interrupt(int milliseconds);

/// POSIX: whether the process's effective capability set holds capability
/// number `bit` (CAP_CHOWN is 0). Never on Windows.
bool has_effective_capability(int bit);

/// Whether an interrupting signal held back has come and waits to be taken
/// (never where none are waited for).
bool interrupt_pending();

/// Ends the process by `signal` with the signal's default action, so that
/// its exit status shows the signal.
[[noreturn]] void end_by_signal(int signal);

} // namespace vesk::cli
