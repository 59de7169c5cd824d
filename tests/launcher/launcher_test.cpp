// The launcher's searches, command line and failure report, driven by a host
// that answers as the Win32 calls do and records what it was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "launcher.hpp"

namespace {

using vesk::launcher::LauncherHost;
using vesk::launcher::WideChar;
using vesk::launcher::WideString;

#define W(text) VESK_WIDE(text)

// Makes host calls comparable as plain strings. Each unit from 0x80 up becomes one '?', so a
// surrogate pair gives two.
std::string narrow(const WideString& text) {
    std::string out;
    for (WideChar unit : text) {
        out += static_cast<unsigned>(unit) < 0x80 ? static_cast<char>(unit) : '?';
    }
    return out;
}

/// A path of exactly `length` units that ends in `\name`, made of short folders.
WideString path_of_length(std::size_t length, const WideString& name) {
    // Index of the backslash before `name`. The subtraction is unsigned, so `length` has to leave
    // at least three units for "C:\" in front of it.
    const std::size_t name_starts = length - name.size() - 1;
    WideString path = W("C:");
    // A folder takes 9 units; the other 2 keep room for the next backslash and at least one 'x'.
    // For length 259 and "pythonw.exe", name_starts is 247: 27 folders bring the path to 245, the
    // backslash to 246, one 'x' to 247, and the name with its backslash to 259.
    while (path.size() + 11 <= name_starts) {
        path += W("\\folder12");
    }
    path += W("\\");
    path.append(name_starts - path.size(), WideChar{'x'});
    return path + W("\\") + name;
}

// Answers from the fields a test sets and logs each call in `calls`, so a test can check the order
// of the launcher's steps as well as its result. The other vectors keep what the log leaves out:
// buffer lengths, started command lines and box texts.
class FakeHost final : public LauncherHost {
public:
    std::set<WideString> existing;
    std::map<WideString, WideString> on_search_path; // file name -> full path
    WideString module = W("C:\\VESK\\vesk_launcher.exe");
    bool creation_succeeds = true;
    // While this is set, path_exists throws on every call, after logging it.
    bool throw_on_first_existence_test = false;

    std::vector<std::string> calls;
    std::vector<std::uint32_t> search_buffer_lengths;
    std::vector<std::uint32_t> module_buffer_lengths;
    std::vector<WideString> started;
    std::vector<std::pair<WideString, WideString>> boxes; // text, caption

    bool path_exists(const WideChar* path) override {
        calls.push_back("exists " + narrow(path));
        if (throw_on_first_existence_test) {
            throw std::bad_alloc();
        }
        // Paths match by exact spelling, so case and doubled backslashes count, unlike on a
        // Windows file system.
        return existing.count(path) != 0;
    }

    std::uint32_t search_path(const WideChar* file_name, WideChar* buffer, std::uint32_t buffer_length) override {
        calls.push_back("search " + narrow(file_name));
        search_buffer_lengths.push_back(buffer_length);
        const auto found = on_search_path.find(file_name);
        if (found == on_search_path.end()) {
            return 0;
        }
        const WideString& path = found->second;
        // The two results count differently, as with SearchPathW: a path that does not fit yields
        // the size needed with its NUL, a copied one its length without. For a buffer of 260, a
        // path of 259 units returns 259 and one of 260 returns 261, with the buffer left
        // untouched.
        if (path.size() + 1 > buffer_length) {
            return static_cast<std::uint32_t>(path.size() + 1);
        }
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        return static_cast<std::uint32_t>(path.size());
    }

    // A result equal to buffer_length means the path was cut: with 260 offered, a path of 259
    // units returns 259, but one of 260 is cut to 259 and returns 260. The size needed is not
    // reported, unlike in search_path. buffer_length must be at least 1, as room for the NUL is
    // subtracted from it.
    std::uint32_t module_file_name(WideChar* buffer, std::uint32_t buffer_length) override {
        calls.push_back("module");
        module_buffer_lengths.push_back(buffer_length);
        // As since Windows Vista: a path that does not fit is cut and still ends in a NUL.
        const std::size_t copied = std::min<std::size_t>(module.size(), buffer_length - 1);
        std::copy_n(module.begin(), copied, buffer);
        buffer[copied] = 0;
        return copied < module.size() ? buffer_length : static_cast<std::uint32_t>(copied);
    }

    void remove_file_spec(WideChar* path) override {
        calls.push_back("remove file spec");
        WideString text(path);
        const std::size_t last = text.find_last_of(WideChar{'\\'});
        // "E:\vesk_launcher.exe" has its last backslash at index 2 and becomes "E:\", while
        // "C:\VESK\vesk_launcher.exe" becomes "C:\VESK". A caller that then adds "\name" gets two
        // backslashes at a drive's root.
        if (last == WideString::npos) {
            path[0] = 0;
        } else if (last == 2 && text[1] == WideChar{':'}) {
            path[3] = 0; // a drive's root keeps its backslash
        } else {
            path[last] = 0;
        }
    }

    bool create_process(WideChar* command_line) override {
        calls.push_back("create process");
        // Copied before the fill below, so `started` keeps the line as it was passed in.
        started.emplace_back(command_line);
        // CreateProcessW may write into the line; the launcher must not care.
        std::fill_n(command_line, std::min<std::size_t>(started.back().size(), 4), WideChar{'#'});
        return creation_succeeds;
    }

    void show_error(const WideChar* text, const WideChar* caption) override {
        calls.push_back("message box");
        boxes.emplace_back(text, caption);
    }
};

// The full walk when nothing is found. Tests compare against its first entries, so the order here
// matters as much as the texts.
const std::vector<std::string> interpreter_search_order = {
    "exists C:\\Python314\\pythonw.exe", "exists C:\\Python314\\python.exe", "exists C:\\Python313\\pythonw.exe",
    "exists C:\\Python312\\pythonw.exe", "search pythonw.exe",             "search python.exe",
};

struct InterpreterCase {
    const char* what;
    std::vector<WideString> existing;
    std::map<WideString, WideString> on_search_path;
    WideString expected;
    // At most 6, the length of interpreter_search_order, since it is used as an offset into that
    // list.
    std::size_t calls; // how much of the search order is walked
};

TEST(FindInterpreter, TakesTheFirstCandidateInOrder) {
    const WideString searched_w = W("D:\\Tools\\Python\\pythonw.exe");
    const WideString searched = W("D:\\Tools\\Python\\python.exe");
    const InterpreterCase cases[] = {
        {"every fixed path",
         {W("C:\\Python314\\pythonw.exe"), W("C:\\Python314\\python.exe"), W("C:\\Python313\\pythonw.exe"),
          W("C:\\Python312\\pythonw.exe")},
         {{W("pythonw.exe"), searched_w}},
         W("C:\\Python314\\pythonw.exe"),
         1},
        {"3.14 console over 3.13 windowless",
         {W("C:\\Python314\\python.exe"), W("C:\\Python313\\pythonw.exe")},
         {},
         W("C:\\Python314\\python.exe"),
         2},
        {"3.13 over 3.12", {W("C:\\Python313\\pythonw.exe"), W("C:\\Python312\\pythonw.exe")}, {},
         W("C:\\Python313\\pythonw.exe"), 3},
        {"a fixed path over the search path",
         {W("C:\\Python312\\pythonw.exe")},
         {{W("pythonw.exe"), searched_w}, {W("python.exe"), searched}},
         W("C:\\Python312\\pythonw.exe"),
         4},
        {"windowless over console on the search path",
         {},
         {{W("pythonw.exe"), searched_w}, {W("python.exe"), searched}},
         searched_w,
         5},
        {"console on the search path", {}, {{W("python.exe"), searched}}, searched, 6},
        {"3.13 and 3.12 consoles are no candidates",
         {W("C:\\Python313\\python.exe"), W("C:\\Python312\\python.exe")},
         {},
         W("pythonw.exe"),
         6},
        {"nothing anywhere: the bare name", {}, {}, W("pythonw.exe"), 6},
    };
    for (const InterpreterCase& row : cases) {
        SCOPED_TRACE(row.what);
        FakeHost host;
        host.existing.insert(row.existing.begin(), row.existing.end());
        host.on_search_path = row.on_search_path;
        // When nothing is found the result is the bare "pythonw.exe", which leaves the lookup to
        // process creation.
        EXPECT_EQ(vesk::launcher::find_interpreter(host), row.expected);
        // Comparing the whole log with a prefix of the order also shows that the search stops at
        // its first hit: a candidate found third leaves exactly three calls.
        EXPECT_EQ(host.calls, std::vector<std::string>(interpreter_search_order.begin(),
                                                       interpreter_search_order.begin() + row.calls));
    }
}

struct LongSearchCase {
    std::size_t length;
    std::vector<std::uint32_t> buffer_lengths; // offered to the pythonw.exe search
    bool found;
};

// The first try offers 260 units, which holds 259 and a NUL. A longer path is asked for again with
// the size the host returned, so 4000 units lead to a buffer of 4001. The second buffer stops at
// 32768: a path of 32768 units would need 32769, so it is given up and the bare name comes back.
TEST(FindInterpreter, SearchResultsLongerThanMaxPathAreFetchedWhole) {
    const LongSearchCase cases[] = {
        {259, {260}, true},
        {260, {260, 261}, true},
        {261, {260, 262}, true},
        {4000, {260, 4001}, true},
        {32767, {260, 32768}, true},
        // Longer than any Windows path: not found, and the search goes on.
        {32768, {260, 32768}, false},
    };
    for (const LongSearchCase& row : cases) {
        SCOPED_TRACE(row.length);
        FakeHost host;
        const WideString deep = path_of_length(row.length, W("pythonw.exe"));
        // Checks path_of_length itself, because the expected buffer lengths hold only for a path
        // of exactly this length.
        ASSERT_EQ(deep.size(), row.length);
        host.on_search_path[W("pythonw.exe")] = deep;
        EXPECT_EQ(vesk::launcher::find_interpreter(host), row.found ? deep : W("pythonw.exe"));
        // Only the leading entries belong to pythonw.exe. In the last case the search goes on to
        // python.exe, which records a further buffer length.
        const std::vector<std::uint32_t> pythonw_lengths(host.search_buffer_lengths.begin(),
                                                         host.search_buffer_lengths.begin() + row.buffer_lengths.size());
        EXPECT_EQ(pythonw_lengths, row.buffer_lengths);
    }
}

struct ScriptCase {
    const char* what;
    WideString module;
    std::vector<WideString> existing;
    WideString expected;
};

// Unlike the interpreter search, the fallback is a full path, the one beside the launcher. At a
// drive's root the folder keeps its backslash and the candidate brings its own, hence the expected
// "E:\\" with both.
TEST(FindUiScript, TakesTheFirstCandidateInOrder) {
    const WideString in_build = W("C:\\VESK\\vesk_build\\vesk_qt.py");
    const WideString beside = W("C:\\VESK\\vesk_qt.py");
    const WideString developer = W("C:\\Users\\tesmo\\Documents\\VESK\\vesk_build\\vesk_qt.py");
    const WideString launcher = W("C:\\VESK\\vesk_launcher.exe");
    const ScriptCase cases[] = {
        {"build folder over beside the launcher", launcher, {in_build, beside, developer}, in_build},
        {"build folder over the fixed path", launcher, {in_build, developer}, in_build},
        {"beside the launcher over the fixed path", launcher, {beside, developer}, beside},
        {"the fixed path", launcher, {developer}, developer},
        {"nothing exists: beside the launcher", launcher, {}, beside},
        {"a drive's root: two backslashes", W("E:\\vesk_launcher.exe"), {W("E:\\\\vesk_build\\vesk_qt.py")},
         W("E:\\\\vesk_build\\vesk_qt.py")},
        {"a drive's root, nothing exists", W("E:\\vesk_launcher.exe"), {}, W("E:\\\\vesk_qt.py")},
    };
    for (const ScriptCase& row : cases) {
        SCOPED_TRACE(row.what);
        FakeHost host;
        host.module = row.module;
        host.existing.insert(row.existing.begin(), row.existing.end());
        EXPECT_EQ(vesk::launcher::find_ui_script(host), row.expected);
        // These launcher paths are short, so a single request with 260 units has to be enough.
        EXPECT_EQ(host.module_buffer_lengths, std::vector<std::uint32_t>{260});
    }
}

// Nothing exists on this host, so all three candidates are tested, after the launcher's own folder
// has been worked out.
TEST(FindUiScript, TestsTheCandidatesInOrder) {
    FakeHost host;
    vesk::launcher::find_ui_script(host);
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "module",
                              "remove file spec",
                              "exists C:\\VESK\\vesk_build\\vesk_qt.py",
                              "exists C:\\VESK\\vesk_qt.py",
                              "exists C:\\Users\\tesmo\\Documents\\VESK\\vesk_build\\vesk_qt.py",
                          }));
}

struct LongModuleCase {
    std::size_t length;
    std::vector<std::uint32_t> buffer_lengths;
};

// A cut module path does not tell how long the whole one is, so the second try goes straight to
// 32768 units, where the interpreter search asks for the exact size. At 259 units the path and its
// NUL just fit the first buffer; at 260 the result equals the buffer length and the retry follows.
TEST(FindUiScript, LauncherPathsLongerThanMaxPathAreFetchedWhole) {
    const LongModuleCase cases[] = {
        {259, {260}},
        {260, {260, 32768}},
        {1000, {260, 32768}},
        {32767, {260, 32768}},
    };
    for (const LongModuleCase& row : cases) {
        SCOPED_TRACE(row.length);
        FakeHost host;
        host.module = path_of_length(row.length, W("vesk_launcher.exe"));
        // Drops the file name together with its backslash, 18 units in all, which is the folder
        // remove_file_spec leaves.
        const WideString folder = host.module.substr(0, host.module.size() - WideString(W("\\vesk_launcher.exe")).size());
        host.existing.insert(folder + W("\\vesk_qt.py"));
        EXPECT_EQ(vesk::launcher::find_ui_script(host), folder + W("\\vesk_qt.py"));
        EXPECT_EQ(host.module_buffer_lengths, row.buffer_lengths);
    }
}

struct CommandLineCase {
    const char* what;
    const WideChar* arguments;
    // Starts with the one blank that separates the arguments from the script, and is empty when
    // there are no arguments.
    WideString expected_tail; // after "interpreter" "script"
};

// Null and empty arguments both end the line at the script's closing quote, with no blank after
// it. Anything else is appended unit by unit: blanks are not merged, backslashes not doubled, and
// a lone quote stays unbalanced.
TEST(BuildCommandLine, QuotesThePathsAndAppendsTheArgumentsRaw) {
    const CommandLineCase cases[] = {
        {"no arguments", nullptr, W("")},
        {"empty arguments", W(""), W("")},
        {"one argument", W("archive.vsk"), W(" archive.vsk")},
        {"quotes, backslashes, runs of blanks, trailing blanks",
         W("--open \"C:\\My Files\\a.vsk\"   x\\\\\"y\\\"\t z  "),
         W(" --open \"C:\\My Files\\a.vsk\"   x\\\\\"y\\\"\t z  ")},
        {"an unbalanced quote", W("\"open"), W(" \"open")},
        {"outside ASCII, a surrogate pair included", W("Grüße \U0001F4E6"), W(" Grüße \U0001F4E6")},
    };
    const WideString interpreter = W("C:\\Python314\\pythonw.exe");
    const WideString script = W("C:\\Program Files\\VESK\\vesk_qt.py");
    for (const CommandLineCase& row : cases) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(vesk::launcher::build_command_line(interpreter, script, row.arguments),
                  W("\"C:\\Python314\\pythonw.exe\" \"C:\\Program Files\\VESK\\vesk_qt.py\"") + row.expected_tail);
    }
}

// The log fixes the order of the whole run: the interpreter first, then the script, then the
// process. 3.13 is found on the third test, so neither 3.12 nor the search path is asked. The
// script falls back to the one beside the launcher, as none exists.
TEST(RunLauncher, StartsTheCommandLineAndShowsNothing) {
    FakeHost host;
    host.existing.insert(W("C:\\Python313\\pythonw.exe"));
    EXPECT_EQ(vesk::launcher::run_launcher(host, W("a  \"b\"")), 0);
    EXPECT_EQ(host.started, std::vector<WideString>{W("\"C:\\Python313\\pythonw.exe\" \"C:\\VESK\\vesk_qt.py\" a  \"b\"")});
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.calls, (std::vector<std::string>{
                              "exists C:\\Python314\\pythonw.exe",
                              "exists C:\\Python314\\python.exe",
                              "exists C:\\Python313\\pythonw.exe",
                              "module",
                              "remove file spec",
                              "exists C:\\VESK\\vesk_build\\vesk_qt.py",
                              "exists C:\\VESK\\vesk_qt.py",
                              "exists C:\\Users\\tesmo\\Documents\\VESK\\vesk_build\\vesk_qt.py",
                              "create process",
                          }));
}

// The arguments already begin with a blank, so two blanks follow the script once the separator is
// added. The fake host overwrites the first four units with '#', so a message made from that same
// buffer would not start with "pyt.
TEST(RunLauncher, FailedStartShowsOneBoxWithTheWholeCommandLine) {
    FakeHost host;
    host.creation_succeeds = false;
    EXPECT_EQ(vesk::launcher::run_launcher(host, W(" x\\\"y  ")), 1);
    ASSERT_EQ(host.started.size(), 1u);
    // The host wrote into the buffer it was given; the message still shows the line as built.
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].first, W("Failed to launch VESK Qt6 UI:\n\"pythonw.exe\" \"C:\\VESK\\vesk_qt.py\"  x\\\"y  "));
    EXPECT_EQ(host.boxes[0].second, W("VESK Archiver"));
    EXPECT_EQ(host.calls.back(), "message box");
}

// Process creation fails here so that the box shows the line, which ends right after the script's
// quote.
TEST(RunLauncher, NullArgumentsCountAsNone) {
    FakeHost host;
    host.creation_succeeds = false;
    EXPECT_EQ(vesk::launcher::run_launcher(host, nullptr), 1);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].first, W("Failed to launch VESK Qt6 UI:\n\"pythonw.exe\" \"C:\\VESK\\vesk_qt.py\""));
}

// The exception comes from the very first existence test, before any command line is built.
// run_launcher must turn it into the result 1 and a box whose text ends after the line break,
// without trying to start a process.
TEST(RunLauncher, MemoryThatCannotBeObtainedEndsInTheBoxWithoutACommandLine) {
    FakeHost host;
    host.throw_on_first_existence_test = true;
    EXPECT_EQ(vesk::launcher::run_launcher(host, W("x")), 1);
    EXPECT_TRUE(host.started.empty());
    // An ASSERT, since boxes[0] below must not be read from an empty vector.
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].first, W("Failed to launch VESK Qt6 UI:\n"));
    EXPECT_EQ(host.boxes[0].second, W("VESK Archiver"));
}

} // namespace
