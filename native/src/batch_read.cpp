// batch_read_files: lays a batch of files out in the caller's buffer, reads each
// and takes its CRC-32 (its whole fingerprint when it is to be looked up), then
// packs the stored ones together at the buffer's start, leaving out duplicates
// and unreadable files, and filtering PE images on request.
#include "batch_read.hpp"

#include <cstdlib>
#include <cstring>

#include "crc32.hpp"
#include "dedup.hpp"
#include "fingerprint.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

/// The scratch arrays of one call, from the C heap; all freed on every way out.
/// The hashes are only taken when the call looks files up.
struct ReadScratch {
    ReadScratch(std::uint32_t count, bool with_hashes) noexcept
        : offsets(static_cast<std::uint64_t*>(std::malloc(sizeof(std::uint64_t) * std::size_t{count}))),
          hashes(with_hashes ? static_cast<Hash128*>(std::malloc(sizeof(Hash128) * std::size_t{count})) : nullptr),
          read_ok(static_cast<std::uint8_t*>(std::calloc(count, 1))),
          hashes_missing(with_hashes && hashes == nullptr) {}
    ReadScratch(const ReadScratch&) = delete;
    ReadScratch& operator=(const ReadScratch&) = delete;
    ~ReadScratch() {
        std::free(offsets);
        std::free(hashes);
        std::free(read_ok);
    }
    bool complete() const noexcept { return offsets != nullptr && !hashes_missing && read_ok != nullptr; }

    std::uint64_t* offsets;
    Hash128* hashes;
    std::uint8_t* read_ok;
    bool hashes_missing;
};

/// Reads exactly `size` bytes of the file at `path` into `dest`; false when the
/// file cannot be opened, a read fails, or the file ends first. A longer file's
/// remaining bytes are never asked for.
bool read_whole(const vesk_path_char* path, std::uint8_t* dest, std::uint32_t size) noexcept {
    platform::File file = platform::open_for_read(path, platform::ReadAccess::data_only);
    if (!file.is_open()) {
        return false;
    }
    std::uint32_t got = 0;
    while (got < size) {
        const platform::IoResult read = platform::read_some(file, dest + got, size - got);
        if (!read.ok) {
            return false;
        }
        if (read.count == 0) {
            break;
        }
        got += read.count;
    }
    return got == size;
}

/// Gives each file of the longest prefix that fits into `capacity` its place,
/// back to back, resetting the results of those files and of the first that
/// does not fit. Returns how many were laid out.
std::uint32_t lay_out(const std::uint32_t* sizes, std::uint32_t count, std::uint64_t capacity,
                      std::uint64_t* offsets, std::uint32_t* out_crcs, std::int32_t* out_duplicate_of,
                      std::uint8_t* out_status) noexcept {
    std::uint64_t total = 0;
    std::uint32_t i = 0;
    for (; i < count; ++i) {
        out_crcs[i] = 0;
        out_duplicate_of[i] = -1;
        out_status[i] = FILE_NOT_READ;
        if (total + sizes[i] > capacity) {
            break;
        }
        offsets[i] = total;
        total += sizes[i];
    }
    return i;
}

/// The compaction pass, once every laid-out file of `job` has been read: in
/// index order, looks each file up in `table` where its dedup flag asks (table
/// is null when no file is looked up), moves each file to be stored down to the
/// end of the packed region, filters it there where asked, and sets its
/// status. Returns the number of packed bytes.
std::uint64_t pack_read_files(const ReadBatchJob& job, DedupTable* table, const std::int32_t* file_ids,
                              const std::uint8_t* filter_flags, std::int32_t* out_duplicate_of,
                              std::uint8_t* out_status) noexcept {
    std::uint64_t packed = 0;
    for (std::uint32_t i = 0; i < job.laid_out_count; ++i) {
        const std::uint32_t size = job.sizes[i];
        if (job.read_ok[i] == 0) {
            out_status[i] = FILE_NOT_READ;
            continue;
        }
        if (size == 0) {
            out_status[i] = FILE_STORED;
            continue;
        }
        if (table != nullptr && job.dedup_flags[i] != 0) {
            const std::int32_t first = dedup_lookup_or_insert(table, size, job.crcs[i], job.hashes[i], file_ids[i]);
            if (first >= 0) {
                out_duplicate_of[i] = first;
                out_status[i] = FILE_DUPLICATE;
                continue;
            }
        }
        std::uint8_t* const destination = job.buffer + packed;
        if (job.offsets[i] != packed) {
            std::memmove(destination, job.buffer + job.offsets[i], size);
        }
        std::uint8_t status = FILE_STORED;
        if (filter_flags != nullptr && filter_flags[i] != 0 && native_pe_bcj(destination, size, 1) != 0) {
            status = FILE_STORED_FILTERED;
        }
        out_status[i] = status;
        packed += size;
    }
    return packed;
}

} // namespace

void read_batch_worker(void* /*instance*/, void* job_ptr, void* /*work*/) noexcept {
    auto& job = *static_cast<ReadBatchJob*>(job_ptr);
    for (;;) {
        const std::uint64_t i = job.next_index.fetch_add(1);
        if (i >= job.laid_out_count) {
            return;
        }
        const std::uint32_t size = job.sizes[i];
        if (size == 0) {
            job.crcs[i] = 0;
            job.read_ok[i] = 1;
            continue;
        }
        std::uint8_t* dest = job.buffer + job.offsets[i];
        if (!read_whole(job.paths[i], dest, size)) {
            job.read_ok[i] = 0;
            continue;
        }
        if (job.keys != nullptr && job.dedup_flags[i] != 0) {
            const ContentFingerprint print = fingerprint_of(*job.keys, dest, size);
            job.crcs[i] = print.crc;
            job.hashes[i] = print.hash;
        } else {
            job.crcs[i] = ~crc32_update(0xFFFFFFFFu, dest, size);
        }
        job.read_ok[i] = 1;
    }
}

} // namespace vesk

extern "C" VESK_API std::uint64_t batch_read_files(const vesk_path_char* const* paths, const std::uint32_t* sizes,
                                                   const std::int32_t* file_ids, const std::uint8_t* dedup_flags,
                                                   const std::uint8_t* filter_flags, std::uint32_t count,
                                                   DedupTable* table, std::uint8_t* buffer, std::uint64_t capacity,
                                                   std::uint32_t* out_crcs, std::int32_t* out_duplicate_of,
                                                   std::uint8_t* out_status) noexcept {
    using namespace vesk;
    ensure_crc_tables();
    if (count == 0) {
        return 0;
    }
    const bool lookups = table != nullptr && dedup_flags != nullptr;
    ReadScratch scratch(count, lookups);
    if (!scratch.complete()) {
        return 0;
    }
    const std::uint32_t laid_out =
        lay_out(sizes, count, capacity, scratch.offsets, out_crcs, out_duplicate_of, out_status);

    ReadBatchJob job{.paths = paths,
                     .sizes = sizes,
                     .offsets = scratch.offsets,
                     .laid_out_count = laid_out,
                     .buffer = buffer,
                     .crcs = out_crcs,
                     .keys = lookups ? &table->fingerprint_keys : nullptr,
                     .dedup_flags = dedup_flags,
                     .hashes = scratch.hashes,
                     .read_ok = scratch.read_ok};
    read_batch_worker(nullptr, &job, nullptr);

    return pack_read_files(job, lookups ? table : nullptr, file_ids, filter_flags, out_duplicate_of, out_status);
}
