/*
 * Reads UTF-8 one character at a time, converts whole texts to UTF-16 and writes single characters
 * as UTF-8. utf8_to_utf16 advances by the length that decode_utf8 returns and stops at the first
 * length of 0. append_utf8 works in the other direction and checks nothing, so the range of `code`
 * is up to its caller.
 */
#include "utf8.hpp"

namespace vesk::cli {

Utf8Char decode_utf8(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const Utf8Char invalid{lead, 0};
    char32_t code = 0;
    std::size_t length = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        return {lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        code = lead & 0x1Fu, length = 2, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0Fu, length = 3, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        code = lead & 0x07u, length = 4, smallest = 0x10000;
    } else {
        return invalid;
    }
    if (i + length > text.size()) {
        return invalid;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return invalid;
        }
        // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code = (code << 6) | (next & 0x3Fu);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return invalid;
    }
    return {code, length};
}

bool utf8_to_utf16(std::string_view utf8, std::u16string& out) {
    out.clear();
    // No character takes more UTF-16 units than UTF-8 bytes, so this room is enough.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Char character = decode_utf8(utf8, i);
        if (character.length == 0) {
            // `out` still holds the characters converted before the bad one.
            return false;
        }
        char32_t code = character.code;
        if (code >= 0x10000) {
            // U+1F4E6 leaves 0xF4E6, whose upper bits 0x3D give D83D and lower ten bits 0xE6 give
            // DCE6.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += character.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

} // namespace vesk::cli
