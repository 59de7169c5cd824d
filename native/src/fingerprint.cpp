#include "fingerprint.hpp"

namespace vesk {

void FingerprintHashes::fold_span(const std::uint8_t* data, std::uint64_t length) noexcept {
    const std::uint8_t* end_of_groups = data + (length & ~std::uint64_t{7});
    for (; data != end_of_groups; data += 8) {
        word_step(read_le64(data));
    }
    for (std::uint64_t left = length & 7; left != 0; --left) {
        byte_step(*data++);
    }
}

ContentFingerprint fingerprint_of(const std::uint8_t* data, std::uint64_t size) noexcept {
    FingerprintHashes hashes = FingerprintHashes::seeded(size);
    std::uint32_t crc_register = 0xFFFFFFFFu;
    // The three chains are independent; the two hashes run in the shadow of the
    // CRC-32's table lookups. Each group is loaded once as a 64-bit word, and the
    // CRC-32 is carried as x = low word XOR register, as in crc32_update.
    const std::uint64_t groups = size / 8;
    if (groups != 0) {
        std::uint64_t word = read_le64(data);
        std::uint32_t x = static_cast<std::uint32_t>(word) ^ crc_register;
        for (std::uint64_t g = 1; g < groups; ++g) {
            data += 8;
            const std::uint64_t next = read_le64(data);
            hashes.word_step(word);
            x = crc32_low_half(x, crc32_high_half(static_cast<std::uint32_t>(word >> 32)) ^
                                      static_cast<std::uint32_t>(next));
            word = next;
        }
        hashes.word_step(word);
        crc_register = crc32_low_half(x, crc32_high_half(static_cast<std::uint32_t>(word >> 32)));
        data += 8;
    }
    for (std::uint64_t left = size & 7; left != 0; --left) {
        const std::uint8_t b = *data++;
        crc_register = crc32_byte_step(crc_register, b);
        hashes.byte_step(b);
    }
    return {size, ~crc_register, hashes.fnv, hashes.mix};
}

} // namespace vesk
