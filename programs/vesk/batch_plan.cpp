/*
 * Splits a list of sizes, in order, into consecutive steps: neighbours share a step while the
 * count and byte limits allow, and a size above `limits.large` gets its own.
 */
#include "batch_plan.hpp"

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
        // With a byte limit of 100, sizes 60, 40, 1 become 60+40 and 1.
        if (run.count == limits.files || run.bytes + size > limits.bytes) {
            close_run(i);
        }
        run.count += 1;
        run.bytes += size;
    }
    close_run(sizes.size());
    return steps;
}

} // namespace vesk::cli
