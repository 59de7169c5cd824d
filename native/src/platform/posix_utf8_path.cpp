// The POSIX backend's path conversion: the library's UTF-16 paths as the
// UTF-8 that the system calls take, refusing what has no UTF-8 form.
#if !defined(_WIN32)

#include "posix_utf8_path.hpp"

#include <cstdlib>

namespace vesk::platform {

std::ptrdiff_t utf16_to_utf8(const char16_t* utf16, char* out) noexcept {
    std::ptrdiff_t length = 0;
    auto put = [&](unsigned byte) {
        if (out != nullptr) {
            out[length] = static_cast<char>(byte);
        }
        ++length;
    };
    for (const char16_t* unit = utf16; *unit != 0; ++unit) {
        char32_t code = *unit;
        if (code >= 0xD800 && code <= 0xDBFF) {
            // Reading one unit ahead stays inside the string: `*unit` is not the NUL, so `unit[1]`
            // is at worst the NUL itself, which fails the range check.
            const char32_t low = unit[1];
            if (low < 0xDC00 || low > 0xDFFF) {
                // Returning here leaves `out` partly written and without a NUL, so a caller must
                // check the result before using the buffer.
                return -1;
            }
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, put out below as
            // F0 9F 98 80.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++unit;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return -1;
        }
        if (code < 0x80) {
            put(code);
        } else if (code < 0x800) {
            put(0xC0 | (code >> 6));
            put(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            put(0xE0 | (code >> 12));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        } else {
            put(0xF0 | (code >> 18));
            put(0x80 | ((code >> 12) & 0x3F));
            put(0x80 | ((code >> 6) & 0x3F));
            put(0x80 | (code & 0x3F));
        }
    }
    if (out != nullptr) {
        out[length] = '\0';
    }
    return length;
}

Utf8Path::Utf8Path(const char16_t* utf16) noexcept {
    // The first pass only measures and rejects; the second runs the same code over the same input,
    // so it fills exactly `length` + 1 bytes.
    const std::ptrdiff_t length = utf16_to_utf8(utf16, nullptr);
    if (length < 0) {
        return;
    }
    text_ = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (text_ != nullptr) {
        utf16_to_utf8(utf16, text_);
    }
}

Utf8Path::~Utf8Path() { std::free(text_); }

} // namespace vesk::platform

#endif // !_WIN32
