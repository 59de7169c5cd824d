// A command's options, read as GNU tools read them: options and operands in
// any order, short flags grouped ("-q0"), "--" ending the options, and
// "-h"/"--help" asking for the command's help.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "paths.hpp"

namespace vesk::cli {

/// An option that takes no value and sets a flag.
struct FlagOption {
    std::string_view long_name; // without the dashes: "print0"
    char short_name;            // '0', or 0 for none
    bool* flag;
};

/// An option that takes a value, given as "--name=VALUE" or "--name VALUE".
struct ValueOption {
    std::string_view long_name;
    std::string* value; // the value given last
    bool* given;
};

struct CommandLine {
    enum class Outcome {
        run,   // the operands are in `operands`
        help,  // -h or --help was given: print the help, exit 0
        usage, // a mistake, reported already: exit 2
    } outcome = Outcome::run;
    std::vector<NativePath> operands;
};

/// Reads `arguments` of `command` against `options`. An unknown option is
/// reported as "vesk: <command>: unknown option '<it>'" with a hint to --help.
CommandLine read_command_line(std::string_view command, const Arguments& arguments,
                              std::span<const FlagOption> options, std::span<const ValueOption> values = {});

/// Reports a wrong command line of `command`, with a hint to its --help.
void report_usage_error(std::string_view command, std::string_view what);

} // namespace vesk::cli
