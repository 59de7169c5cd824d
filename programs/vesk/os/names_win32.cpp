// Windows: the names service.
#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "os/names.hpp"

namespace vesk::cli {

// Windows: a name is UTF-16 units, which need not pair up; the library takes
// them as they are.

std::optional<LibraryPath> to_library_path(const NativePath& path) { return path; }

std::string display(const NativePath& path) {
    try {
        const std::u8string text = std::filesystem::path(path).u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return "(a name with an unpaired surrogate)";
    }
}

std::string raw_name(const NativePath& path) { return display(path); }

NameCharacter next_name_character(const NativePath& name, std::size_t i) {
    const char32_t unit = static_cast<std::uint16_t>(name[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size()) {
        const char32_t low = static_cast<std::uint16_t>(name[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), true, 2};
        }
    }
    return {unit, unit < 0xD800 || unit > 0xDFFF, 1};
}

// Windows: names are compared ignoring case, unit by unit by the system's
// upper-case table, as CompareStringOrdinal with bIgnoreCase does.

const bool names_can_fold = true;

NativePath folded_name(const NativePath& name) {
    if (name.empty()) {
        return name;
    }
    NativePath upper(name.size(), L'\0');
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.c_str(),
                                     static_cast<int>(name.size()), upper.data(), static_cast<int>(upper.size()),
                                     nullptr, nullptr, 0);
    return length == static_cast<int>(name.size()) ? upper : name;
}

bool same_entry_name(const NativePath& a, const NativePath& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

bool may_be_short_name(const NativePath& name) {
    // Up to 8 units, a '~' among them, then up to 3 after one dot: the shape
    // both Windows (PROGRA~1) and Wine (PROG~FBU) give the short names they make.
    const std::size_t dot = name.find(L'.');
    const std::size_t base = dot == NativePath::npos ? name.size() : dot;
    const std::size_t tilde = name.find(L'~');
    const bool extension_fits = dot == NativePath::npos ||
                                (name.size() - dot - 1 <= 3 && name.find(L'.', dot + 1) == NativePath::npos);
    return base >= 2 && base <= 8 && tilde != NativePath::npos && tilde < base && extension_fits;
}

bool name_in_use(const NativePath& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Windows: the operand made absolute and put in the \\?\ form, which turns off
// the Win32 rewriting of every path built on it. The operand is resolved as
// Win32 resolves a path ('/' for '\', the current folder or drive for a
// relative one, "." and ".." by their text), but its names are kept as spelt:
// GetFullPathNameW would strip a trailing dot or space and turn "aux.txt" into
// the device \\.\AUX.

namespace {

/// GetFullPathNameW's answer for a short path with no name to keep ("." or "C:").
NativePath full_path_of(const wchar_t* path) {
    const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
    NativePath full(needed, L'\0');
    const DWORD length = needed == 0 ? 0 : GetFullPathNameW(path, needed, full.data(), nullptr);
    full.resize(length < needed ? length : 0);
    return full;
}

/// The length of the root of an absolute path ("C:\" or "\\server\share\"), or 0.
std::size_t absolute_root(const NativePath& path) {
    if (path.size() >= 3 && path[1] == L':' && is_separator(path[2])) {
        return 3;
    }
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t i = 2;
        for (int names = 0; names < 2 && i < path.size(); ++names) {
            while (i < path.size() && !is_separator(path[i])) {
                ++i;
            }
            i += i < path.size() ? 1 : 0;
        }
        return i;
    }
    return 0;
}

} // namespace

NativePath system_path(const NativePath& operand) {
    if (operand.starts_with(L"\\\\?\\") || operand.starts_with(L"\\\\.\\")) {
        return operand; // the system rewrites nothing of it, or it is a device asked for
    }
    NativePath path = operand;
    if (absolute_root(path) == 0) {
        NativePath base;
        std::size_t rest = 0;
        if (path.size() >= 2 && path[1] == L':') { // "C:name": relative to that drive's folder
            base = full_path_of(path.substr(0, 2).c_str());
            rest = 2;
        } else if (!path.empty() && is_separator(path[0])) { // "\name": the current drive's root
            base = full_path_of(L"\\");
            rest = 1;
        } else {
            base = full_path_of(L".");
        }
        if (base.empty()) {
            return operand;
        }
        path = base + L'\\' + path.substr(rest);
    }
    const std::size_t root = absolute_root(path);
    NativePath result = path.substr(0, root);
    for (wchar_t& unit : result) {
        unit = unit == L'/' ? L'\\' : unit;
    }
    if (!is_separator(result.back())) {
        result += L'\\';
    }
    std::vector<NativePath> names;
    for (std::size_t i = root; i < path.size();) {
        std::size_t end = i;
        while (end < path.size() && !is_separator(path[end])) {
            ++end;
        }
        const NativePath name = path.substr(i, end - i);
        if (name == L"..") {
            if (!names.empty()) {
                names.pop_back();
            }
        } else if (!name.empty() && name != L".") {
            names.push_back(name);
        }
        i = end + 1;
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        result += (k == 0 ? L"" : L"\\") + names[k];
    }
    if (result.size() > 2 && result[0] == L'\\' && result[1] == L'\\') {
        return L"\\\\?\\UNC\\" + result.substr(2);
    }
    return L"\\\\?\\" + result;
}

} // namespace vesk::cli

#endif
