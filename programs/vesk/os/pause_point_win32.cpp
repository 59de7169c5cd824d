// Windows: no test pauses the Windows build, and a process cannot stop itself
// as SIGSTOP does, so the seam does nothing there.
#if defined(_WIN32)

#include "os/pause_point.hpp"

namespace vesk::cli {

void pause_point(std::string_view) {}

} // namespace vesk::cli

#endif
