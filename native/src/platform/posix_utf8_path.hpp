// Strict UTF-16 to UTF-8 conversion for paths handed to a POSIX system.
#pragma once

#if !defined(_WIN32)

#include <cstddef>

namespace vesk::platform {

/// A NUL-terminated UTF-8 copy of a UTF-16 path, from the C heap; frees itself.
/// Empty (null) when the path holds an unpaired surrogate or memory runs out, so
/// an invalid path can never name some other file.
class Utf8Path {
public:
    explicit Utf8Path(const char16_t* utf16) noexcept;
    Utf8Path(const Utf8Path&) = delete;
    Utf8Path& operator=(const Utf8Path&) = delete;
    ~Utf8Path();

    const char* c_str() const noexcept { return text_; }
    explicit operator bool() const noexcept { return text_ != nullptr; }

private:
    char* text_ = nullptr;
};

/// Writes the UTF-8 form of `utf16` (NUL-terminated) into `out` when `out` is not
/// null. Returns the number of bytes the form takes without its NUL, or -1 when
/// `utf16` holds an unpaired surrogate.
std::ptrdiff_t utf16_to_utf8(const char16_t* utf16, char* out) noexcept;

} // namespace vesk::platform

#endif // !_WIN32
