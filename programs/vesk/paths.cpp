/*
 * Tells separators from other path units and joins two path pieces by their text alone, without
 * asking the file system.
 */
#include "paths.hpp"

namespace vesk::cli {

bool is_separator(NativePath::value_type unit) {
    return unit == '/' || unit == std::filesystem::path::preferred_separator;
}

NativePath join(const NativePath& folder, const NativePath& name) {
    if (folder.empty() || name.empty()) {
        return folder.empty() ? name : folder;
    }
    NativePath joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined = folder;
    const auto last = folder.back();
    // On Windows a final ':' needs no separator either: "C:" and "a" give "C:a", still relative to
    // that drive's folder, where "C:\a" would not be.
    const bool separated = last == '/' || (std::filesystem::path::preferred_separator != '/' &&
                                           (last == std::filesystem::path::preferred_separator || last == ':'));
    if (!separated) {
        joined.push_back(std::filesystem::path::preferred_separator);
    }
    joined += name;
    return joined;
}

} // namespace vesk::cli
