// Batch writer: verifies and writes the files of one extracted batch from the
// caller's buffer, on the worker pool when the batch is large enough.
#pragma once

#include <atomic>
#include <cstdint>

#include "vesk_native.h"

namespace vesk {

/// Batches of this many files or more go to the worker pool.
inline constexpr std::uint32_t pool_batch_threshold = 16;
/// Runs of the worker that a pooled batch is handed out as.
inline constexpr unsigned pool_runs = 4;

/// The state that every run of write_batch_worker shares; one per call, in the
/// calling thread's frame.
struct WriteBatchJob {
    const vesk_path_char* const* paths;
    const std::uint32_t* sizes;
    const std::uint64_t* offsets;
    const std::uint32_t* expected_crcs;
    const std::uint8_t* filter_flags; // null: no file is filtered
    std::uint32_t count;
    std::uint8_t* buffer;
    /// The next index to claim. 64 bits wide, so that it cannot wrap however many
    /// runs claim past the last index, and every index below any u32 count is handed out.
    std::atomic<std::uint64_t> next_index;
    /// WRITE_OK until the first failure lands, then that failure's code.
    std::atomic<std::int32_t> result;
    /// Written only by the run whose failure landed, and read after every run has ended.
    /// The index's 32 bits as a signed value: a batch of more than 2^31 files reports
    /// its later indices as negative values other than -1.
    std::int32_t failed_index;
    std::uint32_t actual_crc;
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

/// One run over a batch: claims indices until none is left or a failure has
/// landed, and verifies and writes each file it claims. Has the shape of a pool
/// callback; instance and work are ignored and may be null.
void write_batch_worker(void* instance, void* job, void* work) noexcept;

} // namespace vesk
