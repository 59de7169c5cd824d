// Windows: a system error code in the system's own words, for messages.
#pragma once

#include <string>

namespace vesk::cli {

/// FormatMessage's text for `code` (a GetLastError value) without its line end
/// and final period, or "error N" when the system has none.
std::string windows_message(unsigned long code);

} // namespace vesk::cli
