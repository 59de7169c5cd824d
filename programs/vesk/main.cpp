// vesk: the native library's main jobs from the command line.
//
//   vesk crc FILE...            CRC-32 of each file
//   vesk dups [--no-confirm] DIR...
//                               groups of files with the same contents
//   vesk roundtrip SRC... DEST  pack SRC, extract it into DEST, compare
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "console.hpp"

namespace {

constexpr const char* usage_text =
    "usage: vesk crc FILE...\n"
    "       vesk dups [--no-confirm] DIR...\n"
    "       vesk roundtrip SRC... DEST\n"
    "\n"
    "  crc        print the CRC-32 of each file\n"
    "  dups       print the groups of files with the same contents and the bytes they\n"
    "             waste; each group is confirmed byte for byte unless --no-confirm\n"
    "  roundtrip  pack every file of SRC in batches (duplicates left out, PE images\n"
    "             filtered), write them all back into DEST (new or empty), compare\n"
    "             DEST with SRC and print a summary; several SRC become folders of DEST\n"
    "\n"
    "Exit code: 0 when everything was done and checked, 1 when some file failed, 2 on a\n"
    "wrong command line.\n";

int dispatch(std::string_view command, const vesk::cli::Arguments& arguments) {
    using namespace vesk::cli;
    if (command == "crc") {
        return run_crc(arguments);
    }
    if (command == "dups") {
        return run_dups(arguments);
    }
    if (command == "roundtrip") {
        return run_roundtrip(arguments);
    }
    if (command == "help" || command == "--help" || command == "-h") {
        std::fputs(usage_text, stdout);
        return exit_ok;
    }
    report_error(std::string(command), "unknown command");
    std::fputs(usage_text, stderr);
    return exit_usage;
}

template <typename Char>
int run(int argc, Char** argv) {
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return vesk::cli::exit_usage;
    }
    vesk::cli::Arguments arguments(argv + 2, argv + argc);
    const std::filesystem::path command_path(argv[1]);
    const std::u8string command_text = command_path.u8string();
    const std::string command(command_text.begin(), command_text.end());
    try {
        return dispatch(command, arguments);
    } catch (const std::bad_alloc&) {
        vesk::cli::report_error(command, "out of memory");
    } catch (const std::exception& error) {
        vesk::cli::report_error(command, error.what());
    }
    return vesk::cli::exit_failed;
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
