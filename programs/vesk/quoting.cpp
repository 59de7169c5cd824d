#include "quoting.hpp"

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace vesk::cli {
namespace {

/// One step through a name: a character, or one unit that encodes none.
struct NameStep {
    char32_t code;    // the character, or the raw unit when !valid
    bool valid;
    std::size_t units; // units of the name it took
};

#if defined(_WIN32)
NameStep next_step(std::wstring_view name, std::size_t i) {
    const char32_t unit = static_cast<std::uint16_t>(name[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < name.size()) {
        const char32_t low = static_cast<std::uint16_t>(name[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            return {0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), true, 2};
        }
    }
    return {unit, unit < 0xD800 || unit > 0xDFFF, 1};
}
#else
NameStep next_step(std::string_view name, std::size_t i) {
    const Utf8Char character = decode_utf8(name, i);
    return {character.code, character.length != 0, character.length != 0 ? character.length : 1};
}
#endif

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

template <typename... Values>
void append_format(std::string& out, const char* format, Values... values) {
    char text[16];
    const int length = std::snprintf(text, sizeof text, format, values...);
    out.append(text, static_cast<std::size_t>(length));
}

/// The escape of one character or unit inside $'...'.
void append_dollar_escape(std::string& out, const NameStep& step) {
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
    if (step.valid && step.code >= 0x80) {
        append_format(out, "\\u%04X", static_cast<unsigned>(step.code)); // C1 controls
    } else if (!step.valid && step.code > 0xFF) {
        append_format(out, "\\u%04X", static_cast<unsigned>(step.code)); // an unpaired surrogate
    } else {
        append_format(out, "\\%03o", static_cast<unsigned>(step.code));
    }
}

} // namespace

std::string shell_quoted(const NativePath& name) {
    bool plain = true;
    for (std::size_t i = 0; i < name.size() && plain;) {
        const NameStep step = next_step(name, i);
        plain = step.valid && !is_control(step.code) && step.code != '\'';
        i += step.units;
    }
    if (plain) {
        return display(name);
    }
    enum class Mode { none, single, dollar } mode = Mode::none;
    std::string out;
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
        const NameStep step = next_step(name, i);
        if (step.valid && step.code == '\'') {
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
    enter(Mode::none);
    return out;
}

std::string json_quoted(const NativePath& name) {
    std::string out = "\"";
    for (std::size_t i = 0; i < name.size();) {
        const NameStep step = next_step(name, i);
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
            append_format(out, "\\u%04x", static_cast<unsigned>(step.code));
        } else {
            append_utf8(out, step.code);
        }
    }
    out += '"';
    return out;
}

} // namespace vesk::cli
