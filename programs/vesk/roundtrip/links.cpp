// Links: each further name of a file made a hard link of its first name, whose
// bytes were written once, and each symbolic link made anew with the target
// it holds, never followed.
#include <string>

#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/outcomes.hpp"
#include "roundtrip/plan.hpp"
#include "roundtrip/roundtrip.hpp"
#include "roundtrip/tally.hpp"

namespace vesk::cli::roundtrip {

void make_links(const Plan& plan, Outcomes& outcomes, Tally& tally) {
    const Stopwatch clock;
    for (std::size_t k = 0; k < plan.hard_links.size(); ++k) {
        const HardLink& link = plan.hard_links[k];
        const Entry& first = plan.entries[link.first];
        std::string problem;
        if (!outcomes.entries[link.first].written) {
            tally.fail(link.target,
                       "not linked: the file it names, " + shell_quoted(first.target) + ", was not written");
        } else if (!make_hard_link(plan.reached(first.target), plan.reached(link.target), problem)) {
            tally.fail(link.target, "cannot be made a hard link of " + shell_quoted(first.target) + ": " + problem);
        } else {
            outcomes.hard_link_made[k] = 1;
        }
    }
    for (std::size_t k = 0; k < plan.symbolic_links.size(); ++k) {
        const SymbolicLink& link = plan.symbolic_links[k];
        std::string problem;
        if (!make_symbolic_link(link.holds, plan.reached(link.target), problem)) {
            tally.fail(link.source, "a symbolic link, not recreated: " + problem);
        } else {
            outcomes.symbolic_link_made[k] = 1;
        }
    }
    tally.seconds.links = clock.seconds();
}

} // namespace vesk::cli::roundtrip
