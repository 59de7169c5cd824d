// The run's tally: counters that any phase's threads add to, the failures
// reported, and each phase's time, all for the summary and the exit code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paths.hpp"

namespace vesk::cli::roundtrip {

/// Seconds each phase took, for the summary; each written by its phase alone.
struct PhaseSeconds {
    double pack = 0, folders = 0, write = 0, links = 0, restore = 0, compare = 0;
};

class Tally {
public:
    std::atomic<std::size_t> batch_count = 0;
    std::atomic<std::uint64_t> packed_bytes = 0;
    std::atomic<std::uint64_t> written_bytes = 0;
    std::atomic<std::uint64_t> compared_bytes = 0;
    std::atomic<std::size_t> failures = 0;       // every problem reported, from any thread
    std::atomic<std::size_t> identical = 0;      // entries and hard links that came back
    std::atomic<std::size_t> restored = 0;       // files, links and folders whose metadata was set
    std::atomic<std::size_t> set_id_cleared = 0; // of those, how many lost S_ISUID or S_ISGID with their owner
    std::atomic<std::size_t> attributes_set = 0;       // ACLs and extended attributes set on copies
    std::atomic<std::size_t> link_attributes_left = 0; // attributes of links that the system sets on no link
    std::atomic<std::size_t> sparse_files = 0;         // sources with holes
    std::atomic<std::size_t> sparse_whole = 0;         // of those, copies written whole: DEST keeps no holes
    std::size_t links_identical = 0;             // symbolic links that came back
    std::size_t folders_found = 0;
    PhaseSeconds seconds;

    /// Reports "vesk: roundtrip: <path>: <what>" and counts a failure: the
    /// one way every phase tells of one. Either may be called from any thread.
    void fail(const NativePath& path, std::string_view what);
    /// Reports "vesk: roundtrip: <what>" and counts `count` failures.
    void fail(std::string_view what, std::size_t count = 1);
};

class Stopwatch {
public:
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

} // namespace vesk::cli::roundtrip
