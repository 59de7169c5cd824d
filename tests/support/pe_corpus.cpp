/*
 * Finds real PE files by content, not by extension. installed_pe_files turns each listed folder
 * into a path this program can open, walks it recursively and keeps the regular files that pass
 * is_pe_file. A folder that is missing ends only its own walk, so the others still count.
 */
#include "support/pe_corpus.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <system_error>

namespace vesk::test {
namespace {

// Where Debian's wine, wine64 and MinGW-w64 packages put their PE files.
constexpr std::array<const char*, 4> corpus_folders = {
    "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
    "/usr/lib/x86_64-linux-gnu/wine/i386-windows",
    "/usr/x86_64-w64-mingw32",
    "/usr/lib/gcc/x86_64-w64-mingw32",
};

bool is_pe_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char dos_header[64];
    if (!in.read(dos_header, sizeof dos_header) || dos_header[0] != 'M' || dos_header[1] != 'Z') {
        return false;
    }
    std::uint32_t lfanew = 0;
    // e_lfanew is little-endian at 0x3C, so the loop shifts in the highest byte first: 80 00 00 00
    // becomes 0x80.
    for (int i = 3; i >= 0; --i) {
        lfanew = lfanew << 8 | static_cast<std::uint8_t>(dos_header[0x3C + i]);
    }
    char signature[4];
    // An offset past the end of the file makes the read fail, which gives false.
    return static_cast<bool>(in.seekg(lfanew).read(signature, 4)) && signature[0] == 'P' && signature[1] == 'E' &&
           signature[2] == 0 && signature[3] == 0;
}

} // namespace

std::filesystem::path path_from_linux(const std::string& linux_path) {
#if defined(_WIN32)
    std::string windows_path = "Z:" + linux_path;
    std::replace(windows_path.begin(), windows_path.end(), '/', '\\');
    return std::filesystem::path(windows_path);
#else
    return std::filesystem::path(linux_path);
#endif
}

std::vector<std::filesystem::path> installed_pe_files() {
    std::vector<std::filesystem::path> files;
    for (const char* folder : corpus_folders) {
        std::error_code error;
        const auto options = std::filesystem::directory_options::skip_permission_denied;
        for (std::filesystem::recursive_directory_iterator it(path_from_linux(folder), options, error), end;
             !error && it != end; it.increment(error)) {
            std::error_code status_error;
            if (it->is_regular_file(status_error) && is_pe_file(it->path())) {
                files.push_back(it->path());
            }
        }
    }
    // Directory iteration has no specified order, so the sort is what makes the list stable.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace vesk::test
