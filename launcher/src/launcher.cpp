#include "launcher.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

namespace vesk::launcher {
namespace {

/// Tested in this order before any search; only 3.14 has its console interpreter here.
constexpr const WideChar* fixed_interpreters[] = {
    VESK_WIDE("C:\\Python314\\pythonw.exe"),
    VESK_WIDE("C:\\Python314\\python.exe"),
    VESK_WIDE("C:\\Python313\\pythonw.exe"),
    VESK_WIDE("C:\\Python312\\pythonw.exe"),
};
/// Looked up on the executable search path, the windowless one first.
constexpr const WideChar* searched_interpreters[] = {
    VESK_WIDE("pythonw.exe"),
    VESK_WIDE("python.exe"),
};
/// Left for process creation to resolve when nothing was found.
constexpr const WideChar* bare_interpreter = VESK_WIDE("pythonw.exe");

constexpr const WideChar* build_folder_script = VESK_WIDE("\\vesk_build\\vesk_qt.py");
constexpr const WideChar* beside_launcher_script = VESK_WIDE("\\vesk_qt.py");
constexpr const WideChar* developer_script = VESK_WIDE("C:\\Users\\tesmo\\Documents\\VESK\\vesk_build\\vesk_qt.py");

/// The full path of `file_name` on the search path. A first attempt with
/// MAX_PATH units; when the search asks for more, again with what it asked
/// for (the path may change between the calls, so as often as it keeps asking).
/// A path beyond the limit of Windows paths counts as not found.
std::optional<WideString> search_full_path(LauncherHost& host, const WideChar* file_name) {
    std::uint32_t length = first_path_buffer;
    for (;;) {
        WideString buffer(length, WideChar{0});
        const std::uint32_t result = host.search_path(file_name, buffer.data(), length);
        if (result == 0) {
            return std::nullopt;
        }
        if (result < length) {
            buffer.resize(result);
            return buffer;
        }
        if (length == longest_path_buffer) {
            return std::nullopt;
        }
        length = std::min(std::max(result, length + 1), longest_path_buffer);
    }
}

/// The full path of the launcher's executable. GetModuleFileNameW reports no
/// length needed, only that the path was cut, so the second attempt offers
/// the longest buffer at once.
WideString module_path(LauncherHost& host) {
    std::uint32_t length = first_path_buffer;
    WideString buffer;
    for (;;) {
        // The string's own NUL after `length` units ends the path even when
        // the call leaves none.
        buffer.assign(length, WideChar{0});
        const std::uint32_t written = host.module_file_name(buffer.data(), length);
        if (written < length || length == longest_path_buffer) {
            return buffer;
        }
        length = longest_path_buffer;
    }
}

WideString launcher_folder(LauncherHost& host) {
    WideString folder = module_path(host);
    host.remove_file_spec(folder.data());
    folder.resize(std::char_traits<WideChar>::length(folder.c_str()));
    return folder;
}

/// The copy that CreateProcessW may write into, NUL-terminated.
bool start_process(LauncherHost& host, const WideString& command_line) {
    std::vector<WideChar> writable(command_line.begin(), command_line.end());
    writable.push_back(WideChar{0});
    return host.create_process(writable.data());
}

} // namespace

WideString find_interpreter(LauncherHost& host) {
    for (const WideChar* candidate : fixed_interpreters) {
        if (host.path_exists(candidate)) {
            return candidate;
        }
    }
    for (const WideChar* name : searched_interpreters) {
        if (auto found = search_full_path(host, name)) {
            return *std::move(found);
        }
    }
    return bare_interpreter;
}

WideString find_ui_script(LauncherHost& host) {
    const WideString folder = launcher_folder(host);
    WideString in_build_folder = folder + build_folder_script;
    if (host.path_exists(in_build_folder.c_str())) {
        return in_build_folder;
    }
    WideString beside_launcher = folder + beside_launcher_script;
    if (host.path_exists(beside_launcher.c_str())) {
        return beside_launcher;
    }
    if (host.path_exists(developer_script)) {
        return developer_script;
    }
    return beside_launcher;
}

WideString build_command_line(const WideString& interpreter, const WideString& script, const WideChar* arguments) {
    WideString line;
    line += WideChar{'"'};
    line += interpreter;
    line += VESK_WIDE("\" \"");
    line += script;
    line += WideChar{'"'};
    if (arguments != nullptr && arguments[0] != WideChar{0}) {
        line += WideChar{' '};
        line += arguments;
    }
    return line;
}

WideString failure_message(const WideString& command_line) { return failure_prefix + command_line; }

int run_launcher(LauncherHost& host, const WideChar* arguments) noexcept {
    try {
        const WideString interpreter = find_interpreter(host);
        const WideString script = find_ui_script(host);
        const WideString command_line = build_command_line(interpreter, script, arguments);
        if (start_process(host, command_line)) {
            return 0;
        }
        host.show_error(failure_message(command_line).c_str(), failure_caption);
        return 1;
    } catch (const std::exception&) {
        // Only a string that could not be allocated gets here, always before
        // the process was created: still one box, with what needs no memory.
        host.show_error(failure_prefix, failure_caption);
        return 1;
    }
}

} // namespace vesk::launcher
