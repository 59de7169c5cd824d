// vesk crc FILE...: each file's CRC-32, streamed through fast_crc32.
#include <cstdio>
#include <string>

#include "commands.hpp"
#include "console.hpp"
#include "file_io.hpp"
#include "text_paths.hpp"

namespace vesk::cli {

// Every argument is taken as a file name, even one that begins with '-'.
int run_crc(const Arguments& arguments) {
    if (arguments.empty()) {
        report_error("crc", "no file given (usage: vesk crc FILE...)");
        return exit_usage;
    }
    // Set to failed by any unreadable file and never set back, so later successes cannot hide it.
    int code = exit_ok;
    for (const auto& path : arguments) {
        std::string error;
        const auto crc = file_crc32(path, error);
        if (!crc) {
            report_error("crc", path, error);
            code = exit_failed;
            continue;
        }
        // Zero padding keeps the names aligned: 0x1a2b prints as 00001a2b.
        std::printf("%08x  %s\n", static_cast<unsigned>(*crc), display(path).c_str());
    }
    return code;
}

} // namespace vesk::cli
