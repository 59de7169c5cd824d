/*
 * Writes results to stdout, and errors and a redrawn progress line to stderr, with one mutex
 * keeping threads from mixing their text. print_out records the first failed write and carries on;
 * finish_output flushes, then reports that failure, so it has to run after the last print_out. An
 * error message first erases the progress line, and the next draw puts it back.
 */
#include "console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "os/process.hpp"
#include "quoting.hpp"

namespace vesk::cli {
namespace {

// Messages and progress may come from several threads: one at a time.
std::mutex g_console;
bool g_line_shown = false; // a progress line is on the screen now
bool g_progress_silenced = false;
int g_output_error = 0;     // errno of the first failed write to stdout, or -1 if it gave none

// Callers hold g_console, which also guards g_line_shown.
void clear_line() {
    if (g_line_shown) {
        std::fputs("\r\033[K", stderr);
        g_line_shown = false;
    }
}

} // namespace

// Progress reads this flag in its constructor alone, so an object built earlier keeps drawing.
void silence_progress() { g_progress_silenced = true; }

void print_out(std::string_view text) {
    const std::lock_guard<std::mutex> hold(g_console);
    // Cleared so that a value left by an earlier call is not taken for this write's error.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && g_output_error == 0) {
        g_output_error = errno != 0 ? errno : -1;
    }
}

bool finish_output() {
    const std::lock_guard<std::mutex> hold(g_console);
    errno = 0;
    // ferror catches a write that failed earlier even when this flush succeeds.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && g_output_error == 0) {
        g_output_error = errno != 0 ? errno : -1;
    }
    if (g_output_error == 0) {
        return true;
    }
    clear_line();
    if (g_output_error > 0) {
        std::fprintf(stderr, "vesk: write error: %s\n", std::strerror(g_output_error));
    } else {
        std::fputs("vesk: write error\n", stderr);
    }
    return false;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

void report_error(std::string_view command, const NativePath& path, std::string_view what) {
    const std::lock_guard<std::mutex> hold(g_console);
    clear_line();
    std::fprintf(stderr, "vesk: %.*s: %s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 shell_quoted(path).c_str(), static_cast<int>(what.size()), what.data());
}

void report_error(std::string_view command, std::string_view what) {
    const std::lock_guard<std::mutex> hold(g_console);
    clear_line();
    std::fprintf(stderr, "vesk: %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(what.size()), what.data());
}

Progress::Progress(std::string_view phase, std::size_t total_files, std::uint64_t total_bytes)
    : phase_(phase), total_files_(total_files), total_bytes_(total_bytes),
      active_(!g_progress_silenced && stderr_is_terminal()) {}

Progress::~Progress() { finish(); }

void Progress::advance(std::size_t files, std::uint64_t bytes) {
    const std::lock_guard<std::mutex> hold(g_console);
    files_ += files;
    bytes_ += bytes;
    if (!active_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // last_draw_ starts at the clock's epoch, so the first call normally draws at once; a call 40
    // ms after a draw only adds to the counts.
    if (now - last_draw_ >= std::chrono::milliseconds(100)) {
        last_draw_ = now;
        draw();
    }
}

void Progress::draw() {
    // No bytes to read counts as 100%, avoiding 0/0.
    const double share = total_bytes_ == 0 ? 1.0 : static_cast<double>(bytes_) / static_cast<double>(total_bytes_);
    std::fprintf(stderr, "\r\033[K%-8s %zu/%zu files  %s of %s  %3.0f%%", phase_.c_str(), files_, total_files_,
                 megabytes(bytes_).c_str(), megabytes(total_bytes_).c_str(), share * 100.0);
    std::fflush(stderr);
    g_line_shown = true;
}

void Progress::finish() {
    const std::lock_guard<std::mutex> hold(g_console);
    if (active_) {
        clear_line();
        std::fflush(stderr);
        // Clearing active_ makes the destructor's call after an explicit finish() do nothing, and
        // later advance() calls only count.
        active_ = false;
    }
}

} // namespace vesk::cli
