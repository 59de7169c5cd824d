/*
 * Turns a path into text for a shell or for JSON. Both forms start from as_written and step
 * through the name with next_name_character, which yields a code, whether it is valid and how many
 * units to advance. Valid printable characters go out as UTF-8, the rest as escapes; the shell
 * form first checks whether the name needs quotes at all.
 */
#include "quoting.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "operands.hpp"
#include "os/names.hpp"
#include "utf8.hpp"

namespace vesk::cli {
namespace {

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

template <typename... Values>
void append_format(std::string& out, const char* format, Values... values) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, format, values...);
    out.append(text, static_cast<std::size_t>(length));
}

/// The escape of one character or unit inside $'...'.
void append_dollar_escape(std::string& out, const NameCharacter& step) {
    switch (step.code) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\v': out += "\\v"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
    }
    // A valid C1 control is a character, not a byte: U+0085 takes two bytes in UTF-8, so the octal
    // \205 would name a different, stray byte.
    if (step.valid && step.code >= 0x80) {
        append_format(out, "\\u%04X", static_cast<unsigned>(step.code)); // C1 controls
    } else if (!step.valid && step.code > 0xFF) {
        append_format(out, "\\u%04X", static_cast<unsigned>(step.code)); // an unpaired surrogate
    } else {
        append_format(out, "\\%03o", static_cast<unsigned>(step.code));
    }
}

} // namespace

std::string shell_quoted(const NativePath& path) {
    const NativePath name = as_written(path);
    bool plain = true;
    for (std::size_t i = 0; i < name.size() && plain;) {
        const NameCharacter step = next_name_character(name, i);
        plain = step.valid && !is_control(step.code) && step.code != '\'';
        i += step.units;
    }
    if (plain) {
        return display(name);
    }
    enum class Mode { none, single, dollar } mode = Mode::none;
    std::string out;
    // Closes the open quotes, if any, and opens the wanted kind; staying in a mode adds nothing,
    // so neighbours share one pair. The name a, newline, b becomes 'a'$'\n''b'.
    const auto enter = [&](Mode wanted) {
        if (mode == wanted) {
            return;
        }
        if (mode != Mode::none) {
            out += '\'';
        }
        if (wanted == Mode::single) {
            out += '\'';
        } else if (wanted == Mode::dollar) {
            out += "$'";
        }
        mode = wanted;
    };
    for (std::size_t i = 0; i < name.size();) {
        const NameCharacter step = next_name_character(name, i);
        if (step.valid && step.code == '\'') {
            // Nothing can escape a single quote inside '...', so it goes between the runs: it's
            // becomes 'it'\''s'.
            enter(Mode::none);
            out += "\\'";
        } else if (!step.valid || is_control(step.code)) {
            enter(Mode::dollar);
            append_dollar_escape(out, step);
        } else {
            enter(Mode::single);
            append_utf8(out, step.code);
        }
        i += step.units;
    }
    // Closes the quotes of the last run.
    enter(Mode::none);
    return out;
}

std::string json_quoted(const NativePath& path) {
    const NativePath name = as_written(path);
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size();) {
        const NameCharacter step = next_name_character(name, i);
        i += step.units;
        if (!step.valid) {
            // A stray byte maps to U+DC80..U+DCFF; a stray surrogate stands for itself.
            append_format(out, "\\u%04x", static_cast<unsigned>(step.code > 0xFF ? step.code : 0xDC00 + step.code));
        } else if (step.code == '"' || step.code == '\\') {
            out += '\\';
            out += static_cast<char>(step.code);
        } else if (step.code == '\n') {
            out += "\\n";
        } else if (step.code == '\t') {
            out += "\\t";
        } else if (step.code == '\r') {
            out += "\\r";
        } else if (is_control(step.code)) {
            // DEL and the C1 controls are escaped too, though JSON demands it only below 0x20.
            append_format(out, "\\u%04x", static_cast<unsigned>(step.code));
        } else {
            append_utf8(out, step.code);
        }
    }
    out += '"';
    return out;
}

} // namespace vesk::cli
