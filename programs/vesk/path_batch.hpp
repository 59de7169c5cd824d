// The paths of one batch call in the library's form, and the array of
// pointers to them that the call takes.
#pragma once

#include <cstddef>
#include <vector>

#include "paths.hpp"

namespace vesk::cli {

class PathBatch {
public:
    /// Adds a path; false (and nothing added) when it cannot be converted.
    bool add(const NativePath& path);
    std::size_t size() const { return strings_.size(); }
    /// The array to hand to a batch export; valid until the next add.
    const vesk_path_char** pointers();

private:
    std::vector<LibraryPath> strings_;
    std::vector<const vesk_path_char*> pointers_;
};

} // namespace vesk::cli
