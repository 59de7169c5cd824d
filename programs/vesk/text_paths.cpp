/*
 * Joins, converts and prints paths held in the system's own string form. On POSIX, to_library_path
 * sends the bytes through utf8_to_utf16, which reads them one character at a time with
 * decode_utf8; on Windows the string passes through as it is. PathBatch keeps the converted
 * strings and builds its pointer array on request, so pointers() belongs after the last add. A
 * name that cannot be converted comes back as an empty optional or false, not as an exception.
 */
#include "text_paths.hpp"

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
    // A lead byte near the end may promise more bytes than the text has; this keeps the loop below
    // within it.
    if (i + length > text.size()) {
        return invalid;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) {
            return invalid;
        }
        code = (code << 6) | (next & 0x3Fu);
    }
    // `smallest` catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return invalid;
    }
    return {code, length};
}

bool utf8_to_utf16(std::string_view utf8, std::u16string& out) {
    out.clear();
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Char character = decode_utf8(utf8, i);
        if (character.length == 0) {
            return false;
        }
        char32_t code = character.code;
        if (code >= 0x10000) {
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

NativePath join(const NativePath& folder, const NativePath& name) {
    // With one part empty the other is returned without a separator, so a bare name does not turn
    // into a path from the root.
    if (folder.empty() || name.empty()) {
        return folder.empty() ? name : folder;
    }
    NativePath joined;
    joined.reserve(folder.size() + 1 + name.size());
    joined = folder;
    const auto last = folder.back();
    // On Windows "C:" counts as separated, so "C:" and "a" give "C:a", still relative to that
    // drive. On POSIX only '/' counts, as a backslash or colon may belong to a name.
    const bool separated = last == '/' || (std::filesystem::path::preferred_separator != '/' &&
                                           (last == std::filesystem::path::preferred_separator || last == ':'));
    if (!separated) {
        joined.push_back(std::filesystem::path::preferred_separator);
    }
    joined += name;
    return joined;
}

std::optional<LibraryPath> to_library_path(const NativePath& path) {
#if defined(_WIN32)
    return path;
#else
    std::u16string units;
    if (!utf8_to_utf16(path, units)) {
        return std::nullopt;
    }
    return units;
#endif
}

std::string display(const NativePath& path) {
#if defined(_WIN32)
    try {
        const std::u8string text = std::filesystem::path(path).u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return "(a name with an unpaired surrogate)";
    }
#else
    return path;
#endif
}

bool PathBatch::add(const NativePath& path) {
    auto converted = to_library_path(path);
    if (!converted) {
        return false;
    }
    strings_.push_back(std::move(*converted));
    return true;
}

const vesk_path_char** PathBatch::pointers() {
    // Rebuilt on each call, because an add can move the strings and leave earlier pointers stale.
    pointers_.clear();
    pointers_.reserve(strings_.size());
    for (const auto& text : strings_) {
        pointers_.push_back(text.c_str());
    }
    return pointers_.data();
}

} // namespace vesk::cli
