#include "operands.hpp"

#include <utility>
#include <vector>

#include "os/names.hpp"

namespace vesk::cli {
namespace {

/// Each operand_path that differs from its operand, and the operand. Written
/// only before the run's threads start, read by them afterwards.
std::vector<std::pair<NativePath, NativePath>>& spellings() {
    static std::vector<std::pair<NativePath, NativePath>> known;
    return known;
}

} // namespace

NativePath operand_path(const NativePath& operand) {
    NativePath path = system_path(operand);
    if (path != operand) {
        spellings().emplace_back(path, operand);
    }
    return path;
}

NativePath as_written(const NativePath& path) {
    for (const auto& [system, written] : spellings()) {
        const bool below = path.starts_with(system) && (path.size() == system.size() || is_separator(path[system.size()]));
        if (below) {
            const bool doubled = !written.empty() && is_separator(written.back()) && path.size() > system.size();
            return written + path.substr(system.size() + (doubled ? 1 : 0));
        }
    }
    return path;
}

} // namespace vesk::cli
