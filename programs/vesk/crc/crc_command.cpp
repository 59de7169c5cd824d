// vesk crc FILE...: each file's CRC-32, streamed through fast_crc32.
#include <cstdio>
#include <string>

#include "console.hpp"
#include "crc/crc.hpp"
#include "file_io.hpp"
#include "operands.hpp"
#include "options.hpp"
#include "quoting.hpp"

namespace vesk::cli {
namespace {

constexpr const char* help_text =
    "usage: vesk crc [--] FILE...\n"
    "Prints the CRC-32 of each FILE (the CRC of zlib, gzip and PNG) as eight hex\n"
    "digits, two spaces and the name. A name that holds a control character, a byte\n"
    "that is not UTF-8 or a single quote is quoted as GNU ls quotes it for the shell\n"
    "('a'$'\\n''b').\n"
    "\n"
    "  -h, --help  show this help\n"
    "  --          ends the options: a FILE may then begin with '-'\n"
    "\n"
    "Exit status: 0 when every file was read, 1 when some file (or the output)\n"
    "failed, 2 on a wrong command line.\n";

} // namespace

int run_crc(const Arguments& arguments) {
    const CommandLine line = read_command_line("crc", arguments, {});
    if (line.outcome == CommandLine::Outcome::usage) {
        return exit_usage;
    }
    if (line.outcome == CommandLine::Outcome::help) {
        print_out(help_text);
        return exit_ok;
    }
    // Help is handled first, so asking for it without a file is not an error.
    if (line.operands.empty()) {
        report_usage_error("crc", "no file given");
        return exit_usage;
    }
    // One failure fixes the exit code at exit_failed, but the remaining files are still read.
    int code = exit_ok;
    for (const auto& path : line.operands) {
        std::string error;
        const auto crc = file_crc32(operand_path(path), error);
        // Tests for a missing result, not a zero CRC: an empty file's CRC-32 is 0 and prints as
        // 00000000.
        if (!crc) {
            report_error("crc", path, error);
            code = exit_failed;
            continue;
        }
        // Eight digits, two spaces and the closing null take 11 of the 16 bytes; %08x keeps
        // leading zeros, so 0x1a2b prints as 00001a2b.
        char digits[16];
        std::snprintf(digits, sizeof digits, "%08x  ", static_cast<unsigned>(*crc));
        print_out(digits + shell_quoted(path) + "\n");
    }
    // A failed write to stdout does not show in this code: print_out keeps it for finish_output.
    return code;
}

} // namespace vesk::cli
