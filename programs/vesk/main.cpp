// vesk: the native library's main jobs from the command line. The first word
// names a command of the table in commands.cpp, which takes the rest.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "commands.hpp"
#include "console.hpp"
#include "os/process.hpp"
#include "quoting.hpp"
#include "vesk_native.h"

namespace vesk::cli {
namespace {

constexpr std::size_t synopsis_width = 29; // the summaries start in the column after it

std::string usage_text() {
    std::string text = "usage: vesk COMMAND [OPTION]... OPERAND...\n"
                       "       vesk -h|--help | --version\n"
                       "\n"
                       "Commands:\n";
    for (const Command& command : commands()) {
        std::string synopsis = std::string(command.name) + " " + std::string(command.synopsis);
        // A synopsis too long for its column gets a line of its own, as GNU tools do.
        if (synopsis.size() >= synopsis_width) {
            synopsis += "\n" + std::string(2 + synopsis_width, ' ');
        } else {
            synopsis.resize(synopsis_width, ' ');
        }
        text += "  " + synopsis;
        for (std::size_t start = 0; start <= command.summary.size();) {
            const std::size_t end = std::min(command.summary.find('\n', start), command.summary.size());
            if (start > 0) {
                text += std::string(2 + synopsis_width, ' ');
            }
            text.append(command.summary.substr(start, end - start)) += '\n';
            start = end + 1;
        }
    }
    text += "\n"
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
    return text;
}

/// Whether the system's argument is exactly `word`, compared unit by unit, so
/// that no argument needs converting (a Windows one may not be valid UTF-16).
bool is_word(const NativePath::value_type* argument, std::string_view word) {
    std::size_t i = 0;
    for (; argument[i] != 0; ++i) {
        if (i == word.size() || static_cast<unsigned long>(argument[i]) != static_cast<unsigned char>(word[i])) {
            return false;
        }
    }
    return i == word.size();
}

int dispatch(int argc, NativePath::value_type** argv) {
    if (argc < 2) {
        std::fputs(usage_text().c_str(), stderr);
        return exit_usage;
    }
    const NativePath::value_type* const word = argv[1];
    for (const Command& command : commands()) {
        if (is_word(word, command.name)) {
            return command.run(Arguments(argv + 2, argv + argc));
        }
    }
    if (is_word(word, "--help") || is_word(word, "-h") || is_word(word, "help")) {
        print_out(usage_text());
        return exit_ok;
    }
    if (is_word(word, "--version")) {
        print_out("vesk " VESK_NATIVE_VERSION_STRING "\n");
        return exit_ok;
    }
    const NativePath unknown(word);
    const bool option = unknown.size() > 1 && unknown[0] == '-';
    std::fprintf(stderr, "vesk: %s %s (try 'vesk --help')\n", option ? "unknown option" : "unknown command",
                 shell_quoted(unknown).c_str());
    return exit_usage;
}

} // namespace

int run_program(int argc, NativePath::value_type** argv) {
    int code = exit_failed;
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
    if (!finish_output() && code == exit_ok) {
        code = exit_failed;
    }
    return code;
}

} // namespace vesk::cli
