// Windows: _wfopen takes the name's UTF-16 whole.
#if defined(_WIN32)

#include "os/open_file.hpp"

namespace vesk::cli {

std::FILE* open_for_reading(const NativePath& path) { return _wfopen(path.c_str(), L"rb"); }

} // namespace vesk::cli

#endif
