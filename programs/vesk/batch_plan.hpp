// Cutting a list of files into the steps that the library's calls take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vesk::cli {

/// One call's worth of consecutive files: a batch for batch_read_files, or a
/// single large file, which is streamed by check_large_file_dedup instead.
struct Step {
    std::size_t first;
    std::size_t count;
    std::uint64_t bytes;
    bool large;
};

struct BatchLimits {
    std::uint64_t bytes;   // the most bytes in one batch
    std::size_t files;     // the most files in one batch
    std::uint64_t large;   // a file above this is large (at most `bytes`)
};

/// Consecutive steps over files of these sizes, in order: runs of small files
/// that fit the limits, and each large file alone.
std::vector<Step> plan_steps(const std::vector<std::uint64_t>& sizes, BatchLimits limits);

} // namespace vesk::cli
