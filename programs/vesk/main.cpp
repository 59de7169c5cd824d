// vesk: the native library's main jobs from the command line.
//
//   vesk crc FILE...            CRC-32 of each file
//   vesk dups [OPTION]... DIR...
//                               groups of files with the same contents
//   vesk roundtrip SRC... DEST  pack SRC, extract it into DEST, compare
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "console.hpp"
#include "quoting.hpp"
#include "vesk_native.h"

namespace {

constexpr const char* usage_text =
    "usage: vesk COMMAND [OPTION]... OPERAND...\n"
    "       vesk -h|--help | --version\n"
    "\n"
    "Commands:\n"
    "  crc FILE...                  print the CRC-32 of each file\n"
    "  dups [OPTION]... DIR...      print the groups of files with the same contents\n"
    "  roundtrip [-q] SRC... DEST   pack every file of SRC, write it all back into DEST\n"
    "                               (new or empty), compare and print a summary\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help; after a command, that command's help\n"
    "      --version  print the version and exit\n"
    "  --             ends the options: what follows is an operand\n"
    "\n"
    "A name that holds a control character, a byte that is not UTF-8 or a single\n"
    "quote is printed quoted as GNU ls quotes it for the shell ('a'$'\\n''b').\n"
    "\n"
    "Exit status: 0 when everything asked for was done and checked, 1 when some\n"
    "file failed, 2 on a wrong command line.\n";

/// Whether the system's argument is exactly `word`, compared unit by unit, so
/// that no argument needs converting (a Windows one may not be valid UTF-16).
template <typename Char>
bool is_word(const Char* argument, std::string_view word) {
    std::size_t i = 0;
    for (; argument[i] != 0; ++i) {
        if (i == word.size() || static_cast<unsigned long>(argument[i]) != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return i == word.size();
}

template <typename Char>
int dispatch(int argc, Char** argv) {
    using namespace vesk::cli;
    if (argc < 2) {
        std::fputs(usage_text, stderr);
        return exit_usage;
    }
    const Char* const command = argv[1];
    const Arguments arguments(argv + 2, argv + argc);
    if (is_word(command, "crc")) {
        return run_crc(arguments);
    }
    if (is_word(command, "dups")) {
        return run_dups(arguments);
    }
    if (is_word(command, "roundtrip")) {
        return run_roundtrip(arguments);
    }
    if (is_word(command, "--help") || is_word(command, "-h") || is_word(command, "help")) {
        print_out(usage_text);
        return exit_ok;
    }
    if (is_word(command, "--version")) {
        print_out("vesk " VESK_NATIVE_VERSION_STRING "\n");
        return exit_ok;
    }
    const NativePath word(command);
    const bool option = word.size() > 1 && word[0] == '-';
    std::fprintf(stderr, "vesk: %s %s (try 'vesk --help')\n", option ? "unknown option" : "unknown command",
                 shell_quoted(word).c_str());
    return exit_usage;
}

template <typename Char>
int run(int argc, Char** argv) {
    int code = vesk::cli::exit_failed;
    // The messages here allocate nothing: the failure may be exhausted memory.
    try {
        code = dispatch(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("vesk: out of memory\n", stderr);
    } catch (const std::exception& error) {
        std::fputs("vesk: ", stderr);
        std::fputs(error.what(), stderr);
        std::fputc('\n', stderr);
    } catch (...) {
        std::fputs("vesk: an unexpected failure ended the run\n", stderr);
    }
    if (!vesk::cli::finish_output() && code == vesk::cli::exit_ok) {
        code = vesk::cli::exit_failed;
    }
    return code;
}

} // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
