// Links: each further name of a file made a hard link of its first name, whose
// bytes were written once, and each symbolic link made anew with the target
// it holds, never followed.
#include <string>

#include "os/files.hpp"
#include "quoting.hpp"
#include "roundtrip/roundtrip.hpp"

namespace vesk::cli::roundtrip {

void make_links(Run& run) {
    const Stopwatch clock;
    for (auto& link : run.hard_links) {
        const Entry& first = run.entries[link.first];
        std::string problem;
        if (!first.written) {
            run.fail(link.target, "not linked: the file it names, " + shell_quoted(first.target) + ", was not written");
        } else if (!make_hard_link(first.target, link.target, problem)) {
            run.fail(link.target, "cannot be made a hard link of " + shell_quoted(first.target) + ": " + problem);
        } else {
            link.made = true;
        }
    }
    for (auto& link : run.symbolic_links) {
        std::string problem;
        if (!make_symbolic_link(link.holds, link.target, problem)) {
            run.fail(link.source, "a symbolic link, not recreated: " + problem);
        } else {
            link.made = true;
        }
    }
    run.seconds.links = clock.seconds();
}

} // namespace vesk::cli::roundtrip
