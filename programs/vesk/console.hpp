// What the tool prints: its results on standard output, checked; errors, and a
// progress line that appears only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "paths.hpp"

namespace vesk::cli {

/// Prints "vesk: <command>: <path>: <what>" to stderr, clearing a progress line first.
void report_error(std::string_view command, const NativePath& path, std::string_view what);

/// Prints "vesk: <command>: <what>" to stderr.
void report_error(std::string_view command, std::string_view what);

/// A line on stderr that tells how far a phase has got. It is drawn only when
/// stderr is a terminal, at most ten times a second, and erased by finish().
/// advance() may be called from several threads.
class Progress {
public:
    Progress(std::string_view phase, std::size_t total_files, std::uint64_t total_bytes);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    void advance(std::size_t files, std::uint64_t bytes);
    void finish();

private:
    void draw();

    std::string phase_;
    std::size_t total_files_;
    std::uint64_t total_bytes_;
    std::size_t files_ = 0;
    std::uint64_t bytes_ = 0;
    bool active_;
    std::chrono::steady_clock::time_point last_draw_{};
};

/// Turns the progress line off for the rest of the run (-q).
void silence_progress();

/// Writes `text` to standard output. A failed write is remembered, and told by
/// finish_output.
void print_out(std::string_view text);

/// Flushes standard output. False, having printed "vesk: write error: <why>"
/// to stderr, when any write to it failed, so that lost output never passes
/// for success.
bool finish_output();

/// "12.3 MB" (decimal megabytes, as the MB/s figures).
std::string megabytes(std::uint64_t bytes);

} // namespace vesk::cli
