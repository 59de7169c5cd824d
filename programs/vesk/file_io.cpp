#include "file_io.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "os/files.hpp"
#include "quoting.hpp"
#include "vesk_native.h"

namespace vesk::cli {
namespace {

// Below the size at which the C libraries map fresh pages for each block
// (glibc's dynamic threshold, the Windows heap's 512 KiB), so a buffer per
// call costs no system call, and no thread_local object with a destructor is
// left to MinGW's runtime to tear down as each helper thread ends.
constexpr std::size_t chunk_size = 256 << 10;

} // namespace

InputFile::InputFile(const NativePath& path) {
    // Cleared so that an older error is not reported as this one; if the open sets none, ENOENT
    // stands in.
    errno = 0;
    file_ = open_for_reading(path);
    if (file_ == nullptr) {
        error_ = std::string("cannot open: ") + std::strerror(errno != 0 ? errno : ENOENT);
    }
}

// Takes over the stream, which the destructor closes. For a null one the message comes from errno,
// so nothing may change that between the failed open and this call.
InputFile::InputFile(std::FILE* opened) : file_(opened) {
    if (file_ == nullptr) {
        error_ = std::string("cannot open: ") + std::strerror(errno != 0 ? errno : ENOENT);
    }
}

InputFile::~InputFile() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::size_t InputFile::read(void* into, std::size_t size) {
    const std::size_t got = std::fread(into, 1, size, file_);
    if (got < size && std::ferror(file_)) {
        error_ = std::string("cannot read: ") + std::strerror(errno);
    }
    return got;
}

bool InputFile::seek(std::uint64_t offset) {
    // Only files with holes are sought in, which Windows never reads as such:
    // the offsets a long holds are enough.
    if (offset > static_cast<std::uint64_t>(LONG_MAX) || std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0) {
        error_ = std::string("cannot seek: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::optional<std::uint32_t> file_crc32(const NativePath& path, std::string& error) {
    InputFile file(path);
    if (!file.is_open()) {
        error = file.error();
        return std::nullopt;
    }
    const auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size);
    std::uint32_t crc = 0;
    // Zero bytes means the end or an error, told apart below. An empty file gives a CRC of 0.
    while (const std::size_t got = file.read(bytes.get(), chunk_size)) {
        crc = fast_crc32(bytes.get(), got, crc);
    }
    if (file.failed()) {
        error = file.error();
        return std::nullopt;
    }
    return crc;
}

Sameness compare_files(const NativePath& a, const NativePath& b, std::string& error) {
    InputFile first(a);
    InputFile second(b);
    return compare_files(first, a, second, b, error);
}

Sameness compare_files(InputFile& first, const NativePath& a, InputFile& second, const NativePath& b,
                       std::string& error) {
    for (const auto* file : {&first, &second}) {
        if (!file->is_open()) {
            error = shell_quoted(file == &first ? a : b) + ": " + file->error();
            return Sameness::unreadable;
        }
    }
    const auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(2 * chunk_size);
    std::uint8_t* const left = buffers.get();
    std::uint8_t* const right = buffers.get() + chunk_size;
    for (;;) {
        const std::size_t got_left = first.read(left, chunk_size);
        const std::size_t got_right = second.read(right, chunk_size);
        for (const auto* file : {&first, &second}) {
            if (file->failed()) {
                error = shell_quoted(file == &first ? a : b) + ": " + file->error();
                return Sameness::unreadable;
            }
        }
        // Counts come first, so memcmp sees only bytes both reads filled. Files of 256 and 300 KiB
        // with a common start pass the first round, then differ at 0 against 45056 bytes.
        if (got_left != got_right || std::memcmp(left, right, got_left) != 0) {
            return Sameness::different;
        }
        if (got_left == 0) {
            return Sameness::same;
        }
    }
}

} // namespace vesk::cli
