// Windows: names are compared ignoring case, unit by unit by the system's
// upper-case table, as CompareStringOrdinal with bIgnoreCase does.
#if defined(_WIN32)

#include <windows.h>

#include "os/folder_names.hpp"

namespace vesk::cli {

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

} // namespace vesk::cli

#endif
