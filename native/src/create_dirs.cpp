// Directory creation: a list of directories, each with whatever parents it lacks.
//
// The common case, a directory whose parent exists, costs one system call and no
// allocation. Only when that call says a parent is missing is the path copied and
// every prefix that ends before a separator created, shortest first. Nothing is
// reported per path: a directory that could not be made shows up later, when a
// write into it fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"
#include "vesk_native.h"

namespace vesk {
namespace {

using platform::path_char;

/// Longest path, in UTF-16 units without its NUL, that is copied and walked.
constexpr std::size_t longest_walked_path = 32766;

/// Separators at these positions are never cut at: they belong to a root such as
/// "C:/", "\\server" or "\\?\", which is not a directory to create.
constexpr std::size_t last_root_position = 2;

constexpr path_char backslash = 0x5C;
constexpr path_char slash = 0x2F;

bool is_separator(path_char unit) noexcept { return unit == backslash || unit == slash; }

/// The path's length, counted no further than `limit` + 1 units, so that an
/// overlong path is known as such without reading all of it.
std::size_t bounded_length(const path_char* path, std::size_t limit) noexcept {
    std::size_t n = 0;
    while (n <= limit && path[n] != 0) {
        ++n;
    }
    return n;
}

/// Creates every prefix of `path` that ends before a separator, shortest first,
/// then the whole path. Every failure is ignored: a prefix that exists, or that
/// cannot be a directory, simply fails. Gives up when the path is empty or too
/// long, or when the working copy cannot be allocated.
void create_with_parents(const path_char* path) noexcept {
    const std::size_t n = bounded_length(path, longest_walked_path);
    if (n == 0 || n > longest_walked_path) {
        return;
    }
    auto* copy = static_cast<path_char*>(std::malloc((n + 1) * sizeof(path_char)));
    if (copy == nullptr) {
        return;
    }
    std::memcpy(copy, path, (n + 1) * sizeof(path_char));
    for (std::size_t j = last_root_position + 1; j < n; ++j) {
        if (is_separator(copy[j])) {
            const path_char separator = copy[j];
            copy[j] = 0;
            (void)platform::create_directory(copy);
            copy[j] = separator;
        }
    }
    (void)platform::create_directory(copy);
    std::free(copy);
}

} // namespace
} // namespace vesk

extern "C" VESK_API std::uint32_t batch_create_dirs(const vesk_path_char* const* paths,
                                                    std::uint32_t count) noexcept {
    std::uint32_t processed = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const vesk_path_char* path = paths[i];
        if (path == nullptr) {
            continue;
        }
        if (vesk::platform::create_directory(path) == vesk::platform::MkdirResult::path_not_found) {
            vesk::create_with_parents(path);
        }
        ++processed;
    }
    return processed;
}
