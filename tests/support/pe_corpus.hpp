// The PE images installed on this machine with Wine and MinGW-w64: a corpus of
// real DLLs and programs that no one on this project wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::test {

/// Every regular file under the Wine and MinGW-w64 folders (through Z:\ when
/// run under Wine) that begins with an MZ header whose e_lfanew points at a PE
/// signature, in a stable order. Empty when none is installed.
std::vector<std::filesystem::path> installed_pe_files();

/// An absolute path of the Linux file system as this program sees it: as it
/// is natively, through drive Z: under Wine.
std::filesystem::path path_from_linux(const std::string& linux_path);

} // namespace vesk::test
