/*
 * Sorts a command's arguments into operands, flags and values in one pass from left to right.
 * read_command_line puts each argument through option_text, whose empty result means an operand,
 * and tries the value options before the flags. Flags and values are written through the pointers
 * in the caller's tables, so the caller finds them in its own variables. The first mistake is
 * reported and ends the pass with the usage outcome, leaving in place what was set before it.
 */
#include "options.hpp"

#include <string>

#include "console.hpp"
#include "quoting.hpp"

namespace vesk::cli {
namespace {

bool set_long(std::string_view name, std::span<const FlagOption> options) {
    for (const auto& option : options) {
        if (option.long_name == name) {
            *option.flag = true;
            return true;
        }
    }
    return false;
}

bool set_short(char name, std::span<const FlagOption> options) {
    for (const auto& option : options) {
        // A short_name of 0 marks an option without a short form and must match no letter.
        if (option.short_name != 0 && option.short_name == name) {
            *option.flag = true;
            return true;
        }
    }
    return false;
}

/// The argument in printable ASCII, any other unit as '?': a value is read as
/// text, and no value the options take holds another character.
std::string printable_text(const NativePath& argument) {
    std::string text;
    for (const auto unit : argument) {
        text.push_back(unit >= 0x20 && unit <= 0x7E ? static_cast<char>(unit) : '?');
    }
    return text;
}

/// The value option that `name` ("batch-size" or "batch-size=N") gives, if any.
const ValueOption* value_option(std::string_view name, std::span<const ValueOption> values) {
    const std::string_view bare = name.substr(0, name.find('='));
    for (const auto& option : values) {
        if (option.long_name == bare) {
            return &option;
        }
    }
    return nullptr;
}

/// The argument's text for comparing with option names: UTF-8 on Windows, the
/// bytes themselves on POSIX; empty when it cannot be an option at all.
std::string option_text(const NativePath& argument) {
    // A lone "-" is too short to be an option and becomes an operand, as does an empty argument.
    if (argument.size() < 2 || argument[0] != '-') {
        return {};
    }
    for (const auto unit : argument) {
        if (unit < 0x20 || unit > 0x7E) {
            return "-?"; // no option name holds such a character
        }
    }
    return std::string(argument.begin(), argument.end());
}

} // namespace

void report_usage_error(std::string_view command, std::string_view what) {
    report_error(command, std::string(what) + " (try 'vesk " + std::string(command) + " --help')");
}

CommandLine read_command_line(std::string_view command, const Arguments& arguments,
                              std::span<const FlagOption> options, std::span<const ValueOption> values) {
    CommandLine line;
    bool options_ended = false;
    bool help = false;
    for (auto next = arguments.begin(); next != arguments.end(); ++next) {
        const NativePath& native = next->native();
        const std::string text = options_ended ? std::string() : option_text(native);
        if (text.empty()) {
            line.operands.push_back(native);
            continue;
        }
        if (text == "--") {
            options_ended = true;
            continue;
        }
        bool known = true;
        if (text.starts_with("--")) {
            const std::string_view name = std::string_view(text).substr(2);
            if (const ValueOption* value = value_option(name, values)) {
                const std::size_t equals = name.find('=');
                if (equals != std::string_view::npos) {
                    *value->value = std::string(name.substr(equals + 1));
                } else if (next + 1 == arguments.end()) {
                    report_usage_error(command, "option " + shell_quoted(native) + " needs a value");
                    line.outcome = CommandLine::Outcome::usage;
                    return line;
                } else {
                    // The following argument is the value whatever it looks like, even "--" or
                    // "-h"; stepping here keeps the loop from reading it again.
                    ++next;
                    *value->value = printable_text(next->native());
                }
                *value->given = true;
                continue;
            }
            known = name == "help" ? (help = true) : set_long(name, options);
        } else {
            // For "-q0", k = 1 looks up 'q' and k = 2 looks up '0'; the first unknown letter stops
            // the walk.
            for (std::size_t k = 1; k < text.size() && known; ++k) {
                known = text[k] == 'h' ? (help = true) : set_short(text[k], options);
            }
        }
        if (!known) {
            report_usage_error(command, "unknown option " + shell_quoted(native));
            line.outcome = CommandLine::Outcome::usage;
            return line;
        }
    }
    // Decided only after the whole line was read, so an unknown option beside -h still gives the
    // usage outcome.
    if (help) {
        line.outcome = CommandLine::Outcome::help;
    }
    return line;
}

} // namespace vesk::cli
