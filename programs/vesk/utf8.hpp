// UTF-8, read strictly and written, for names on POSIX and for printed text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::cli {

/// One character of UTF-8 at text[i] (i below text's size).
struct Utf8Char {
    char32_t code;      // the character; the byte at i when length is 0
    std::size_t length; // its bytes; 0 when no valid UTF-8 starts at i
};

/// Decodes strictly: overlong forms, surrogates, values above U+10FFFF and
/// cut-off sequences are no valid UTF-8.
Utf8Char decode_utf8(std::string_view text, std::size_t i);

/// Strict UTF-8 to UTF-16, as decode_utf8 reads it: false for any invalid sequence.
bool utf8_to_utf16(std::string_view utf8, std::u16string& out);

/// Appends the UTF-8 of `code`, a character (no surrogate).
void append_utf8(std::string& out, char32_t code);

} // namespace vesk::cli
