// Helpers shared by the test suites: temporary folders, files, UTF-16 paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk_native.h"

namespace vesk::test {

using PathString = std::basic_string<vesk_path_char>;
using Bytes = std::vector<std::uint8_t>;

/// The path in the library's UTF-16 form.
PathString to_path_string(const std::filesystem::path& path);

/// A fresh, empty folder under the system's temporary folder, removed with its
/// contents when the object goes.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const Bytes& bytes);
Bytes read_file(const std::filesystem::path& path);

/// Deterministic pseudo-random bytes.
Bytes random_bytes(std::size_t size, std::uint32_t seed);

/// Bytes of a string literal, without its NUL.
Bytes bytes_of(const std::string& text);

#if !defined(_WIN32)
/// Waits at most `seconds` for a child process and returns its wait status;
/// a child still running then is killed, and the status shows SIGKILL. -1 when
/// `child` is no child of this process.
int wait_for_child(int child, unsigned seconds);
#endif

} // namespace vesk::test
