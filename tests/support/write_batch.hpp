// The parallel arrays of one batch_write_files call, built file by file over
// one buffer that the batch owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "support/test_support.hpp"
#include "vesk_native.h"

namespace vesk::test {

/// zlib's CRC-32: the reference that expected CRCs are taken from, written by no one here.
std::uint32_t zlib_crc(const std::uint8_t* data, std::size_t size);
std::uint32_t zlib_crc(const Bytes& bytes);

class WriteBatch {
public:
    WriteBatch() = default;
    /// A batch over bytes already in hand, such as a buffer that batch_read_files packed.
    explicit WriteBatch(Bytes buffer) : buffer_(std::move(buffer)) {}

    /// Adds a file whose bytes are appended to the buffer; its expected CRC-32
    /// is that of `bytes` unless given. Returns the file's index.
    std::size_t add(const std::filesystem::path& path, const Bytes& bytes,
                    std::optional<std::uint32_t> crc = std::nullopt, std::uint8_t flag = 0);

    /// Adds a file over bytes already in the buffer. Returns the file's index.
    std::size_t add_slice(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t size,
                          std::uint32_t crc, std::uint8_t flag = 0);

    /// Calls batch_write_files; the flag array is passed only if some flag is set.
    std::int32_t write(std::int32_t* failed_index, std::uint32_t* actual_crc);

    /// Result, failed index and CRC-32 of one call with out-values given
    /// (trivially copyable, so a forked child can send it through a pipe).
    struct Outcome {
        std::int32_t result;
        std::int32_t failed_index;
        std::uint32_t actual_crc;
    };
    /// One call with out-values that hold other values before it, so that the
    /// call is seen to set them.
    Outcome write();

    std::size_t size() const { return paths_.size(); }
    Bytes& buffer() { return buffer_; }
    /// File i's bytes as the buffer holds them now.
    Bytes slice(std::size_t i) const;

private:
    std::vector<PathString> paths_;
    std::vector<const vesk_path_char*> pointers_;
    std::vector<std::uint32_t> sizes_;
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint32_t> crcs_;
    std::vector<std::uint8_t> flags_;
    Bytes buffer_;
};

} // namespace vesk::test
