// What every command shares: the words it is given, the exit codes it ends
// with, and its entry in the table of commands (commands.hpp).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace vesk::cli {

using Arguments = std::vector<std::filesystem::path>;

/// Exit codes shared by every command.
enum ExitCode : int {
    exit_ok = 0,       // everything asked for was done and checked
    exit_failed = 1,   // some file could not be read, written or confirmed
    exit_usage = 2,    // the command line was wrong
};

/// One command. The dispatch and the usage text are both built from the
/// table, so a further command is one entry and its own files.
struct Command {
    std::string_view name;                  // the word that selects it: "crc"
    int (*run)(const Arguments& arguments); // the words after it; the exit code
    std::string_view synopsis;              // its options and operands: "FILE..."
    std::string_view summary;               // what it does, lines split by '\n'
};

} // namespace vesk::cli
