#include "fingerprint.hpp"

namespace vesk {

void FingerprintHashes::fold_span(const std::uint8_t* data, std::uint64_t length) noexcept {
    const std::uint8_t* end_of_groups = data + (length & ~std::uint64_t{7});
    for (; data != end_of_groups; data += 8) {
        word_step(load_le64(data));
    }
    for (std::uint64_t left = length & 7; left != 0; --left) {
        byte_step(*data++);
    }
}

ContentFingerprint fingerprint_of(const std::uint8_t* data, std::uint64_t size) noexcept {
    FingerprintHashes hashes = FingerprintHashes::seeded(size);
    std::uint32_t crc_register = 0xFFFFFFFFu;
    // The three chains are independent; the two hashes run in the shadow of the
    // CRC-32's table lookups.
    const std::uint8_t* end_of_groups = data + (size & ~std::uint64_t{7});
    for (; data != end_of_groups; data += 8) {
        crc_register = crc32_block_step(crc_register, data);
        hashes.word_step(load_le64(data));
    }
    for (std::uint64_t left = size & 7; left != 0; --left) {
        const std::uint8_t b = *data++;
        crc_register = crc32_byte_step(crc_register, b);
        hashes.byte_step(b);
    }
    return {size, ~crc_register, hashes.fnv, hashes.mix};
}

} // namespace vesk
