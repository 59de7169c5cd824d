// A file written under a temporary name beside its final one and given that
// name only when the writer says it is complete, so that a copy cut short or
// found wrong never stands under the name of the file it copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "paths.hpp"

namespace vesk::cli {

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    /// Removes the temporary file unless commit() gave it its name.
    ~StagedFile();

    /// Creates a new file in `target`'s folder, of a name that nothing there has.
    bool create(const NativePath& target, std::string& problem);
    bool write(const void* bytes, std::size_t size, std::string& problem);
    /// Closes the file and gives it the target's name, replacing what is there.
    bool commit(std::string& problem);

private:
    std::intptr_t raw_ = -1;
    NativePath temporary_;
    NativePath target_;
};

} // namespace vesk::cli
