// A file of SRC opened as its listing saw it. The library opens files by path
// and follows links anywhere in one, so a path checked before or after its
// read may have led elsewhere during it; instead the tool opens each source
// itself from SRC down, never through a link, checks that it is the file
// listed, and hands the library a name of that open file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "os/file_metadata.hpp"
#include "paths.hpp"

namespace vesk::cli {

/// A SRC folder, held open for the run (POSIX), the start of every open below it.
class SourceRoot {
public:
    SourceRoot() = default;
    SourceRoot(const SourceRoot&) = delete;
    SourceRoot& operator=(const SourceRoot&) = delete;
    SourceRoot(SourceRoot&& other) noexcept;
    SourceRoot& operator=(SourceRoot&&) = delete;
    ~SourceRoot();

    /// Opens the folder `path` as the operand names it (a link to it is followed).
    bool open(const NativePath& path, std::string& problem);

    std::intptr_t raw() const { return raw_; }
    const NativePath& path() const { return path_; }

private:
    std::intptr_t raw_ = -1;
    NativePath path_;
};

enum class ListedOpen {
    opened,  // the file listed, open now
    changed, // the name leads elsewhere now: a link on the way, another file, another size or time
    failed,  // it cannot be opened (`problem` says why): missing, say
};

/// One open source file. It stays open until the object ends, so that the
/// name it gives the library keeps naming it.
class ListedFile {
public:
    ListedFile() = default;
    ListedFile(const ListedFile&) = delete;
    ListedFile& operator=(const ListedFile&) = delete;
    ListedFile(ListedFile&& other) noexcept;
    ListedFile& operator=(ListedFile&&) = delete;
    ~ListedFile();

    /// Opens `relative` (names separated as the system separates them) below
    /// `root` and checks it against `listed`: identity, size, modification and
    /// change times, a regular file.
    ListedOpen open(const SourceRoot& root, const NativePath& relative, const FileMetadata& listed,
                    std::string& problem);

    /// The name to hand the library for this open file: /proc/self/fd/N on
    /// POSIX, the file's own path on Windows.
    const NativePath& library_name() const { return library_name_; }

    /// Whether the open file still has the listed size and times, after a read.
    bool unchanged(const FileMetadata& listed) const;

    /// A C stream over the open file from its start; null, with errno set,
    /// when it cannot be had. The caller closes it.
    std::FILE* stream() const;

private:
    std::intptr_t raw_ = -1;
    NativePath library_name_;
};

/// How many sources one batch may hold open at once: the process's limit on
/// open files, raised as far as it may be, less room for the library's own.
std::size_t files_open_at_once();

} // namespace vesk::cli
