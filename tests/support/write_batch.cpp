/*
 * Collects files into parallel arrays and hands them to batch_write_files in one call. add appends
 * the bytes to the shared buffer and then goes through add_slice, which pushes one entry onto each
 * array, so index i means the same file in all of them. write derives the path pointers afresh
 * each time, so files can be added between calls.
 */
#include "support/write_batch.hpp"

#include <zlib.h>

#include <algorithm>

namespace vesk::test {

std::uint32_t zlib_crc(const std::uint8_t* data, std::size_t size) {
    return static_cast<std::uint32_t>(crc32_z(0, data, size));
}

std::uint32_t zlib_crc(const Bytes& bytes) { return zlib_crc(bytes.data(), bytes.size()); }

std::size_t WriteBatch::add(const std::filesystem::path& path, const Bytes& bytes, std::optional<std::uint32_t> crc,
                            std::uint8_t flag) {
    // Read before the insert: this is where the new bytes will start.
    const std::uint64_t offset = buffer_.size();
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return add_slice(path, offset, static_cast<std::uint32_t>(bytes.size()), crc.value_or(zlib_crc(bytes)), flag);
}

std::size_t WriteBatch::add_slice(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t size,
                                  std::uint32_t crc, std::uint8_t flag) {
    paths_.push_back(to_path_string(path));
    sizes_.push_back(size);
    offsets_.push_back(offset);
    crcs_.push_back(crc);
    flags_.push_back(flag);
    return paths_.size() - 1;
}

std::int32_t WriteBatch::write(std::int32_t* failed_index, std::uint32_t* actual_crc) {
    // Adding a path may move the strings, so pointers from an earlier call cannot be kept.
    pointers_.clear();
    for (const auto& path : paths_) pointers_.push_back(path.c_str());
    const bool any_flag = std::any_of(flags_.begin(), flags_.end(), [](std::uint8_t flag) { return flag != 0; });
    return batch_write_files(pointers_.data(), sizes_.data(), offsets_.data(), crcs_.data(),
                             any_flag ? flags_.data() : nullptr, static_cast<std::uint32_t>(paths_.size()),
                             buffer_.data(), failed_index, actual_crc);
}

WriteBatch::Outcome WriteBatch::write() {
    // On success the header's contract replaces these; a value left as it was shows up in the
    // test.
    Outcome outcome{1, 12345, 0xDEADBEEF};
    outcome.result = write(&outcome.failed_index, &outcome.actual_crc);
    return outcome;
}

Bytes WriteBatch::slice(std::size_t i) const {
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(offsets_[i]);
    return Bytes(begin, begin + sizes_[i]);
}

} // namespace vesk::test
