#include "batches.hpp"

namespace vesk::cli {

std::vector<Step> plan_steps(const std::vector<std::uint64_t>& sizes, BatchLimits limits) {
    std::vector<Step> steps;
    Step run{0, 0, 0, false};
    auto close_run = [&](std::size_t next) {
        if (run.count > 0) {
            steps.push_back(run);
        }
        run = Step{next, 0, 0, false};
    };
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const std::uint64_t size = sizes[i];
        if (size > limits.large) {
            close_run(i);
            steps.push_back(Step{i, 1, size, true});
            run.first = i + 1;
            continue;
        }
        if (run.count == limits.files || run.bytes + size > limits.bytes) {
            close_run(i);
        }
        run.count += 1;
        run.bytes += size;
    }
    close_run(sizes.size());
    return steps;
}

Table::Table(std::size_t files) {
    // Twice the files, rounded up to a power of two: a short probe for every
    // lookup. Never below 1024, under which the library would pick its own
    // default of 65536 slots; at most the library's largest, 2^31.
    std::uint64_t slots = 1024;
    while (slots < 2 * static_cast<std::uint64_t>(files) && slots < (std::uint64_t{1} << 31)) {
        slots *= 2;
    }
    table_ = dedup_create(static_cast<std::uint32_t>(slots));
}

double megabytes_per_second(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

} // namespace vesk::cli
