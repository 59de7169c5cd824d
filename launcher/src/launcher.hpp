// The launcher's decisions: which interpreter, which script, what command line,
// and what to tell the user when the start fails.
//
// Everything here is portable. The few system calls the launcher makes go
// through LauncherHost, whose methods keep the calling conventions of the Win32
// functions behind them (buffer lengths in code units, the same "needs more
// room" answers), so the retry logic is the same code on every target and a
// test can drive it with a host of its own. win32_host.cpp holds the real host.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define VESK_WIDE(text) L##text
#else
#define VESK_WIDE(text) u##text
#endif

namespace vesk::launcher {

/// One UTF-16 code unit: wchar_t on Windows, char16_t elsewhere.
#if defined(_WIN32)
using WideChar = wchar_t;
#else
using WideChar = char16_t;
#endif
using WideString = std::basic_string<WideChar>;

/// The buffer length of the first attempt at a search or module path (MAX_PATH).
inline constexpr std::uint32_t first_path_buffer = 260;
/// The longest buffer ever offered: a path of 32,767 units, the limit of
/// Windows paths, and its NUL.
inline constexpr std::uint32_t longest_path_buffer = 32768;

inline constexpr const WideChar* failure_prefix = VESK_WIDE("Failed to launch VESK Qt6 UI:\n");
inline constexpr const WideChar* failure_caption = VESK_WIDE("VESK Archiver");

/// The system calls of the launcher.
class LauncherHost {
public:
    virtual ~LauncherHost() = default;

    /// PathFileExistsW: true when a file or folder exists at `path`.
    virtual bool path_exists(const WideChar* path) = 0;

    /// SearchPathW over the default search order: 0 when `file_name` is not
    /// found; otherwise the length of the full path written to `buffer`
    /// (NUL not counted) when it fits in `buffer_length` units, or else the
    /// length needed, NUL included, with nothing usable in the buffer.
    virtual std::uint32_t search_path(const WideChar* file_name, WideChar* buffer, std::uint32_t buffer_length) = 0;

    /// GetModuleFileNameW of the launcher's own executable: the length written
    /// (NUL not counted); `buffer_length` itself when the path was cut short.
    virtual std::uint32_t module_file_name(WideChar* buffer, std::uint32_t buffer_length) = 0;

    /// PathRemoveFileSpecW: removes the last component of `path` in place,
    /// keeping the backslash of a drive's root folder.
    virtual void remove_file_spec(WideChar* path) = 0;

    /// CreateProcessW on `command_line`, which the call may write into; closes
    /// both handles of a new process at once. True when the process was created.
    virtual bool create_process(WideChar* command_line) = 0;

    /// MessageBoxW with no owner, MB_ICONERROR and the single OK button;
    /// returns when the user dismisses it.
    virtual void show_error(const WideChar* text, const WideChar* caption) = 0;
};

/// The interpreter to start: the first of the four fixed paths that exists,
/// else the full path that a search finds for pythonw.exe, then for
/// python.exe, else the bare name "pythonw.exe". Never fails.
WideString find_interpreter(LauncherHost& host);

/// The script to run: vesk_build\vesk_qt.py in the launcher's folder, else
/// vesk_qt.py there, else the fixed developer path, else vesk_qt.py in the
/// launcher's folder although nothing is there. Never fails.
WideString find_ui_script(LauncherHost& host);

/// "interpreter" "script", then one space and `arguments` unchanged when they
/// are neither null nor empty.
WideString build_command_line(const WideString& interpreter, const WideString& script, const WideChar* arguments);

/// The text of the failure box: the prefix, a line feed, the whole command line.
WideString failure_message(const WideString& command_line);

/// The whole run of wWinMain: searches, builds the command line, starts it and
/// reports a failed start. `arguments` is the command line after the program
/// name, as the runtime hands it over; null counts as empty. Returns the exit
/// code, 0 when the process was created and 1 when it was not.
///
/// When memory for a string cannot be obtained, nothing has been started: the
/// run shows the failure box with the prefix alone and returns 1.
int run_launcher(LauncherHost& host, const WideChar* arguments) noexcept;

} // namespace vesk::launcher
