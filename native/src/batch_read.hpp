// The batch reader's job record and worker, visible to tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "fingerprint_keys.hpp"
#include "siphash.hpp"
#include "vesk_native.h"

namespace vesk {

/// What the read worker works from: one per batch_read_files call.
struct ReadBatchJob {
    const vesk_path_char* const* paths;
    const std::uint32_t* sizes;
    const std::uint64_t* offsets;   // where each file is read to in buffer
    std::uint32_t laid_out_count;   // the worker handles indices 0 .. laid_out_count - 1
    std::uint8_t* buffer;
    std::uint32_t* crcs;            // the caller's out_crcs
    // The keyed hash is computed, into hashes, only for a file whose dedup flag
    // is set, and only when keys is not null; other files get their CRC-32 alone.
    const FingerprintKeys* keys;    // the table's, or null
    const std::uint8_t* dedup_flags; // the caller's, or null
    Hash128* hashes;                // null when keys is
    std::uint8_t* read_ok;
    // 64 bits wide, so that claiming can never wrap past laid_out_count.
    std::atomic<std::uint64_t> next_index{0};
};

/// Reads each claimed file whole into its laid-out place and takes its CRC-32,
/// or its whole fingerprint when it is to be looked up.
/// Has the shape of a pool work callback; instance and work are ignored.
void read_batch_worker(void* instance, void* job, void* work) noexcept;

} // namespace vesk
