// Paths between the operating system's form, the library's UTF-16 and the terminal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_native.h"

namespace vesk::cli {

using LibraryPath = std::basic_string<vesk_path_char>;

/// A path in the system's own form: bytes on POSIX, UTF-16 on Windows. The tree
/// walk keeps file paths so, since a std::filesystem::path allocates a list of
/// its components, which costs more than asking the system for the file's size.
/// A std::filesystem::path converts to it, and from it, implicitly.
using NativePath = std::filesystem::path::string_type;

/// `folder` and `name` with one separator between them.
NativePath join(const NativePath& folder, const NativePath& name);

/// The path as the library takes it, NUL-terminated UTF-16. Empty when a POSIX
/// name is not valid UTF-8: the library could not name that file.
std::optional<LibraryPath> to_library_path(const NativePath& path);

/// The path as printed: the name's own bytes on POSIX, UTF-8 on Windows.
std::string display(const NativePath& path);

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

/// Paths of one batch call in the library's form, and the pointer array to them.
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
