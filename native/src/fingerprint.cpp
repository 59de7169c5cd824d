#include "fingerprint.hpp"

namespace vesk {

void ChunkedFingerprint::fold(const std::uint8_t* chunk, std::uint64_t length) noexcept {
    unsigned pending = static_cast<unsigned>(folded_ & 7);
    folded_ += length;
    if (pending != 0) {
        // Complete the word that the previous chunk began.
        for (; pending < 8 && length != 0; ++pending, --length) {
            const std::uint8_t b = *chunk++;
            crc_register_ = crc32_byte_step(crc_register_, b);
            partial_word_ |= std::uint64_t{b} << (8 * pending);
        }
        if (pending < 8) {
            return;
        }
        hash_.word(partial_word_);
        partial_word_ = 0;
    }
    const std::uint64_t groups = length / 8;
    fold_groups(hash_, crc_register_, chunk, groups);
    chunk += groups * 8;
    for (unsigned k = 0; k < (length & 7); ++k) {
        crc_register_ = crc32_byte_step(crc_register_, chunk[k]);
        partial_word_ |= std::uint64_t{chunk[k]} << (8 * k);
    }
}

ContentFingerprint ChunkedFingerprint::result() const noexcept {
    FingerprintHash hash = hash_;
    // The message is the 8-byte size word and then the bytes.
    const Hash128 keyed = hash.finish128(FingerprintHash::last_word(partial_word_, 8 + folded_));
    return {size_, ~crc_register_, keyed};
}

} // namespace vesk
