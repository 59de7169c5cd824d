// A test seam: the run stops itself at a named point between its phases when
// the environment variable VESK_TEST_PAUSE names that point, so that a test can
// change the source or look at DEST at a moment it knows, then let it go on.
#pragma once

#include <string_view>

namespace vesk::cli {

/// Stops the process (SIGSTOP on POSIX) when VESK_TEST_PAUSE is `point`.
void pause_point(std::string_view point);

} // namespace vesk::cli
