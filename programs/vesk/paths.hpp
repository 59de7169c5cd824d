// The tool's two forms of a path: the system's own, and the library's UTF-16.
#pragma once

#include <filesystem>
#include <string>

#include "vesk_native.h"

namespace vesk::cli {

/// A path as the library takes it: UTF-16, NUL-terminated by the string.
using LibraryPath = std::basic_string<vesk_path_char>;

/// A path in the system's own form: bytes on POSIX, UTF-16 on Windows. The tree
/// walk keeps file paths so, since a std::filesystem::path allocates a list of
/// its components, which costs more than asking the system for the file's size.
/// A std::filesystem::path converts to it, and from it, implicitly.
using NativePath = std::filesystem::path::string_type;

/// Whether a path unit separates names: '/', and on Windows '\\' too.
bool is_separator(NativePath::value_type unit);

/// `folder` and `name` with one separator between them.
NativePath join(const NativePath& folder, const NativePath& name);

} // namespace vesk::cli
