// Plain streamed reading for the tool's own checks: CRC-32 and byte comparison.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "paths.hpp"

namespace vesk::cli {

/// A file opened for reading with the C library; closes itself.
class InputFile {
public:
    explicit InputFile(const NativePath& path);
    /// Takes over a stream opened elsewhere; null (errno set) reads as a failed open.
    explicit InputFile(std::FILE* opened);
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    bool is_open() const { return file_ != nullptr; }
    /// Why opening or the last read failed, in the system's words.
    const std::string& error() const { return error_; }
    /// Reads up to `size` bytes; 0 at the end of the file. Sets error() on failure.
    std::size_t read(void* into, std::size_t size);
    /// Goes on reading at `offset` from the start. Sets error() on failure.
    bool seek(std::uint64_t offset);
    bool failed() const { return !error_.empty(); }

private:
    std::FILE* file_ = nullptr;
    std::string error_;
};

/// Streams a file through fast_crc32; empty with `error` set when it cannot be read.
std::optional<std::uint32_t> file_crc32(const NativePath& path, std::string& error);

enum class Sameness { same, different, unreadable };

/// Compares two files byte for byte, streamed. `error` tells which file failed.
Sameness compare_files(const NativePath& a, const NativePath& b, std::string& error);

/// The same over files open already; `a_name` and `b_name` name them in `error`.
Sameness compare_files(InputFile& a, const NativePath& a_name, InputFile& b, const NativePath& b_name,
                       std::string& error);

} // namespace vesk::cli
