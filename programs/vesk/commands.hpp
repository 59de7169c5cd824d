// The tool's commands. Each returns the process's exit code.
#pragma once

#include <filesystem>
#include <vector>

namespace vesk::cli {

using Arguments = std::vector<std::filesystem::path>;

/// Exit codes shared by every command.
enum ExitCode : int {
    exit_ok = 0,       // everything asked for was done and checked
    exit_failed = 1,   // some file could not be read, written or confirmed
    exit_usage = 2,    // the command line was wrong
};

int run_crc(const Arguments& arguments);
int run_dups(const Arguments& arguments);
int run_roundtrip(const Arguments& arguments);

} // namespace vesk::cli
