// The large-file path: one file streamed through a buffer of its own, fingerprinted
// chunk by chunk and offered to the caller's dedup table.
#include <cstdlib>

#include "crc32.hpp"
#include "dedup.hpp"
#include "fingerprint.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

constexpr std::uint32_t large_file_chunk = 1u << 20;

/// Streams the file in whole-chunk reads until `size` bytes have come or the file
/// ends, fingerprinting it under `keys`. False when it cannot be opened or read,
/// or its length is not `size`. A short read changes nothing but the count.
bool fingerprint_file(const platform::path_char* path, std::uint64_t size, const FingerprintKeys& keys,
                      ContentFingerprint& out) noexcept {
    platform::File file = platform::open_for_read(path, platform::ReadAccess::generic);
    if (!file.is_open()) {
        return false;
    }
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(large_file_chunk));
    if (buffer == nullptr) {
        return false;
    }
    ChunkedFingerprint fingerprint(keys, size);
    std::uint64_t total = 0;
    while (total < size) {
        // Always a full chunk: a file longer than `size` then shows itself as
        // reads that add up to more, unless `size` is a whole number of chunks.
        const platform::IoResult got = platform::read_some(file, buffer, large_file_chunk);
        if (!got.ok || got.count == 0) {
            break;
        }
        fingerprint.fold(buffer, got.count);
        total += got.count;
    }
    std::free(buffer);
    file.close();
    if (total != size) {
        return false;
    }
    out = fingerprint.result();
    return true;
}

} // namespace
} // namespace vesk

extern "C" VESK_API std::int32_t check_large_file_dedup(const vesk_path_char* path, std::uint64_t size,
                                                        std::int32_t file_id, DedupTable* table,
                                                        std::uint32_t* out_crc,
                                                        std::int32_t* out_duplicate_of) noexcept {
    vesk::ensure_crc_tables();
    *out_crc = 0;
    *out_duplicate_of = -1;
    if (table == nullptr || size == 0) {
        return 0;
    }
    vesk::ContentFingerprint fingerprint{};
    if (!vesk::fingerprint_file(path, size, table->fingerprint_keys, fingerprint)) {
        return 0;
    }
    *out_crc = fingerprint.crc;
    const std::int32_t first = vesk::dedup_lookup_or_insert(table, size, fingerprint.crc, fingerprint.hash, file_id);
    if (first < 0) {
        return 0; // new and now registered, no free slot, or stored under a negative id
    }
    *out_duplicate_of = first;
    return 1;
}
