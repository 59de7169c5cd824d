// POSIX: O_CREAT | O_EXCL | O_NOFOLLOW, so the name taken is new and never a
// link; rename, which replaces the target in one step.
#if !defined(_WIN32)

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/staged_file.hpp"

namespace vesk::cli {

StagedFile::~StagedFile() {
    if (raw_ >= 0) {
        ::close(static_cast<int>(raw_));
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

bool StagedFile::create(const NativePath& target, std::string& problem) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        // A short name, since the target's own may already be as long as a name may be.
        const NativePath name = target.substr(0, target.rfind('/') + 1) + ".vesk-part-" + std::to_string(::getpid()) +
                                "-" + std::to_string(attempt);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            raw_ = fd;
            temporary_ = name;
            target_ = target;
            return true;
        }
        if (errno != EEXIST) {
            problem = std::strerror(errno);
            return false;
        }
    }
    problem = "no free temporary name beside it";
    return false;
}

bool StagedFile::write(const void* bytes, std::size_t size, std::string& problem) {
    const auto* next = static_cast<const unsigned char*>(bytes);
    while (size > 0) {
        const ssize_t done = ::write(static_cast<int>(raw_), next, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            problem = done < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        next += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

bool StagedFile::commit(std::string& problem) {
    const int fd = static_cast<int>(raw_);
    raw_ = -1;
    if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
        problem = std::strerror(errno);
        return false;
    }
    temporary_.clear();
    return true;
}

} // namespace vesk::cli

#endif
