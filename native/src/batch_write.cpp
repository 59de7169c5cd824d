// Batch writer. Each file is decoded in place where flagged, verified against
// its CRC-32 and only then created and written, so a file that fails
// verification never touches what stands at its path. The first failure to land
// is the one reported; every run stops at the first failure it meets, but
// finishes the file it has claimed.
#include "batch_write.hpp"

#include "crc32.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

/// Records a failure unless an earlier one has landed; only the winner writes
/// the index and the CRC-32 found.
void record_failure(WriteBatchJob& job, std::int32_t code, std::uint32_t index, std::uint32_t crc) noexcept {
    std::int32_t expected = WRITE_OK;
    if (job.result.compare_exchange_strong(expected, code, std::memory_order_acq_rel)) {
        job.failed_index = static_cast<std::int32_t>(index);
        job.actual_crc = crc;
    }
}

/// The CRC-32 of file i's bytes once its filter is undone; a file of size 0
/// is neither decoded nor read.
std::uint32_t verified_crc(const WriteBatchJob& job, std::uint32_t i) noexcept {
    const std::uint32_t size = job.sizes[i];
    if (size == 0) {
        return 0;
    }
    std::uint8_t* data = job.buffer + job.offsets[i];
    if (job.filter_flags != nullptr && job.filter_flags[i] != 0) {
        (void)native_pe_bcj(data, size, 0);
    }
    return fast_crc32(data, size, 0);
}

/// Verifies and writes file i. Returns false, having recorded the failure if
/// it was the first, when the file could not be verified, opened or written.
bool write_one_file(WriteBatchJob& job, std::uint32_t i) noexcept {
    const std::uint32_t crc = verified_crc(job, i);
    if (crc != job.expected_crcs[i]) {
        record_failure(job, WRITE_CRC_MISMATCH, i, crc);
        return false;
    }
    platform::File file = platform::create_for_write(job.paths[i]);
    if (!file.is_open()) {
        record_failure(job, WRITE_OPEN_FAILED, i, 0);
        return false;
    }
    const std::uint32_t size = job.sizes[i];
    const std::uint8_t* data = job.buffer + job.offsets[i];
    std::uint32_t written = 0;
    while (written < size) {
        const platform::IoResult put = platform::write_some(file, data + written, size - written);
        if (!put.ok || put.count == 0) {
            file.close();
            record_failure(job, WRITE_IO_FAILED, i, 0);
            return false;
        }
        written += put.count;
    }
    file.close();
    return true;
}

} // namespace

void write_batch_worker(void* /*instance*/, void* job_ptr, void* /*work*/) noexcept {
    auto& job = *static_cast<WriteBatchJob*>(job_ptr);
    while (job.result.load(std::memory_order_acquire) == WRITE_OK) {
        const std::uint64_t i = job.next_index.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) {
            return;
        }
        if (!write_one_file(job, static_cast<std::uint32_t>(i))) {
            return;
        }
    }
}

} // namespace vesk

extern "C" VESK_API std::int32_t batch_write_files(const vesk_path_char* const* paths, const std::uint32_t* sizes,
                                                   const std::uint64_t* offsets, const std::uint32_t* expected_crcs,
                                                   const std::uint8_t* filter_flags, std::uint32_t count,
                                                   std::uint8_t* buffer, std::int32_t* out_failed_index,
                                                   std::uint32_t* out_actual_crc) noexcept {
    vesk::ensure_crc_tables();
    if (out_failed_index != nullptr) {
        *out_failed_index = -1;
    }
    if (out_actual_crc != nullptr) {
        *out_actual_crc = 0;
    }
    if (count == 0) {
        return WRITE_OK;
    }
    vesk::WriteBatchJob job{.paths = paths,
                            .sizes = sizes,
                            .offsets = offsets,
                            .expected_crcs = expected_crcs,
                            .filter_flags = filter_flags,
                            .count = count,
                            .buffer = buffer,
                            .next_index{0},
                            .result{WRITE_OK},
                            .failed_index = -1,
                            .actual_crc = 0};
    // The pool's wait, or the direct call's return, orders the winning run's
    // stores to failed_index and actual_crc before the reads below.
    if (count < vesk::pool_batch_threshold ||
        !vesk::platform::run_on_pool(vesk::write_batch_worker, &job, vesk::pool_runs)) {
        vesk::write_batch_worker(nullptr, &job, nullptr);
    }
    const std::int32_t result = job.result.load(std::memory_order_acquire);
    if (result != WRITE_OK) {
        if (out_failed_index != nullptr) {
            *out_failed_index = job.failed_index;
        }
        if (out_actual_crc != nullptr) {
            *out_actual_crc = job.actual_crc;
        }
    }
    return result;
}
