// Windows: the operand made absolute and put in the \\?\ form, which turns off
// the Win32 rewriting of every path built on it. The operand is resolved as
// Win32 resolves a path ('/' for '\', the current folder or drive for a
// relative one, "." and ".." by their text), but its names are kept as spelt:
// GetFullPathNameW would strip a trailing dot or space and turn "aux.txt" into
// the device \\.\AUX.
#if defined(_WIN32)

#include <windows.h>

#include <vector>

#include "os/system_path.hpp"

namespace vesk::cli {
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
