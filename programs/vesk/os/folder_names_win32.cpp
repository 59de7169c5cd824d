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

} // namespace vesk::cli

#endif
