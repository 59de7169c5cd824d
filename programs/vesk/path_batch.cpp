/*
 * Keeps converted paths as owned strings and lends a batch call pointers into them.
 */
#include "path_batch.hpp"

#include "os/names.hpp"

namespace vesk::cli {

bool PathBatch::add(const NativePath& path) {
    auto converted = to_library_path(path);
    if (!converted) {
        return false;
    }
    strings_.push_back(std::move(*converted));
    return true;
}

const vesk_path_char** PathBatch::pointers() {
    // Rebuilt each time, since a push_back may have moved the strings.
    pointers_.clear();
    pointers_.reserve(strings_.size());
    for (const auto& text : strings_) {
        pointers_.push_back(text.c_str());
    }
    return pointers_.data();
}

} // namespace vesk::cli
