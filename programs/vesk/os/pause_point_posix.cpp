// POSIX: the process stops itself; a test sees it stopped with waitpid
// (WUNTRACED) and sends SIGCONT when it is done.
#if !defined(_WIN32)

#include <csignal>
#include <cstdlib>

#include "os/pause_point.hpp"

namespace vesk::cli {

void pause_point(std::string_view point) {
    const char* const wanted = std::getenv("VESK_TEST_PAUSE");
    if (wanted != nullptr && point == wanted) {
        std::raise(SIGSTOP);
    }
}

} // namespace vesk::cli

#endif
