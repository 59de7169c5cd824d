// batch_create_dirs on real folders: which levels a path leaves behind, on the
// target's own path rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "vesk_native.h"

#if defined(_WIN32)
#include <process.h>
#endif

namespace {

namespace fs = std::filesystem;
using vesk::test::PathString;
using vesk::test::TempDir;
using vesk::test::to_path_string;

/// An ASCII path in the library's UTF-16 form, separators kept as written.
PathString units(const std::string& ascii) { return PathString(ascii.begin(), ascii.end()); }

/// `relative`, written with the separators given, below `base`.
PathString below(const fs::path& base, const std::string& relative) {
    return to_path_string(base) + units("/" + relative);
}

std::uint32_t create_one(const PathString& path) {
    const vesk_path_char* paths[] = {path.c_str()};
    return batch_create_dirs(paths, 1);
}

/// Makes the current directory `dir` for as long as it lives.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
    ~CurrentDirectory() { fs::current_path(saved_); }
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    fs::path saved_;
};

struct TreeCase {
    const char* name;
    std::vector<std::string> folders_before; // made before the call
    const char* file_before;                 // a regular file made before the call, or null
    std::string path;                        // handed to the call, below the folder
    std::vector<std::string> made;           // folders that exist afterwards
    std::vector<std::string> absent;         // names that do not exist afterwards
};

const std::vector<TreeCase>& tree_cases() {
    static const std::vector<TreeCase> cases = {
        {"every missing level is created", {}, nullptr, "a/b/c/d", {"a", "a/b", "a/b/c", "a/b/c/d"}, {}},
        {"a parent that exists costs nothing more", {"p"}, nullptr, "p/q", {"p/q"}, {}},
        {"a trailing separator is a cut point too", {}, nullptr, "a/b/", {"a", "a/b"}, {}},
        {"an existing directory is left as it is", {"e", "e/kept"}, nullptr, "e", {"e", "e/kept"}, {}},
        {"nothing grows under a regular file", {}, "f", "f/sub/deeper", {}, {"f/sub"}},
        {"a separator doubled in the middle", {}, nullptr, "a//b", {"a", "a/b"}, {}},
#if defined(_WIN32)
        {"slashes and backslashes mixed", {}, nullptr, "a\\b/c\\d", {"a", "a/b", "a/b/c", "a/b/c/d"}, {}},
        {"backslashes only", {}, nullptr, "a\\b\\c", {"a", "a/b", "a/b/c"}, {}},
#else
        // On POSIX a backslash is part of a name. The walk still cuts at it, so
        // the prefix before it becomes a folder of its own, but the level below
        // carries the backslash in its name.
        {"a backslash cut leaves the prefix as a folder", {}, nullptr, "a\\b/c", {"a", "a\\b", "a\\b/c"}, {"a/b"}},
        {"a backslash with its parent present is just a name", {}, nullptr, "x\\y", {"x\\y"}, {"x"}},
#endif
    };
    return cases;
}

TEST(BatchCreateDirs, TreesOfOnePath) {
    for (const TreeCase& tc : tree_cases()) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        for (const auto& folder : tc.folders_before) fs::create_directory(dir / folder);
        if (tc.file_before != nullptr) vesk::test::write_file(dir / tc.file_before, vesk::test::bytes_of("data"));

        EXPECT_EQ(create_one(below(dir.path(), tc.path)), 1u);

        for (const auto& folder : tc.made) EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
        for (const auto& name : tc.absent) EXPECT_FALSE(fs::exists(dir / name)) << name;
        if (tc.file_before != nullptr) {
            EXPECT_EQ(vesk::test::read_file(dir / tc.file_before), vesk::test::bytes_of("data"));
        }
    }
}

TEST(BatchCreateDirs, CountZeroReadsNothing) {
    EXPECT_EQ(batch_create_dirs(nullptr, 0), 0u);
    TempDir dir;
    const PathString path = below(dir.path(), "never");
    const vesk_path_char* paths[] = {path.c_str()};
    EXPECT_EQ(batch_create_dirs(paths, 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(BatchCreateDirs, NullEntriesAreSkippedAndNotCounted) {
    TempDir dir;
    const PathString path = below(dir.path(), "x/y");
    const vesk_path_char* paths[] = {nullptr, path.c_str()};
    EXPECT_EQ(batch_create_dirs(paths, 2), 1u);
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
}

TEST(BatchCreateDirs, EveryNonNullEntryIsTriedWhateverBecameOfTheOthers) {
    TempDir dir;
    vesk::test::write_file(dir / "file", vesk::test::bytes_of("f"));
    fs::create_directory(dir / "exists");
    const PathString under_file = below(dir.path(), "file/sub");
    const PathString existing = below(dir.path(), "exists");
    const PathString fresh = below(dir.path(), "new/deep");
    const PathString inside_fresh = below(dir.path(), "new/deep/er");
    const vesk_path_char* paths[] = {under_file.c_str(), nullptr, existing.c_str(), fresh.c_str(), inside_fresh.c_str()};
    EXPECT_EQ(batch_create_dirs(paths, 5), 4u);
    EXPECT_TRUE(fs::is_directory(dir / "new" / "deep" / "er"));
    EXPECT_TRUE(fs::is_regular_file(dir / "file"));
}

TEST(BatchCreateDirs, RelativePathsNeverCutWithinTheirFirstThreeUnits) {
    struct Case {
        const char* path;
        std::vector<std::string> made;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        // The separator at position 1 or 2 is no cut point: the first level is
        // never made, so nothing below it can be.
        {"a/c/d", {}, {"a"}},
        {"ab/c/d", {}, {"ab"}},
        {"abc/d/e", {"abc", "abc/d", "abc/d/e"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir dir;
        {
            CurrentDirectory inside(dir.path());
            EXPECT_EQ(create_one(units(c.path)), 1u);
        }
        for (const auto& folder : c.made) EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
        for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
}

/// A path of exactly `length` units below `dir`, whose first level "m" is missing.
PathString long_path(const fs::path& dir, std::size_t length) {
    PathString path = below(dir, "m");
    while (path.size() < length) {
        path += units("/");
        path.append(std::min<std::size_t>(200, length - path.size()), vesk_path_char('x'));
    }
    path.resize(length, vesk_path_char('x'));
    return path;
}

TEST(BatchCreateDirs, APathOfMoreThan32766UnitsGetsOnlyItsFirstAttempt) {
    TempDir dir;
    EXPECT_EQ(create_one(long_path(dir.path(), 32767)), 1u);
    EXPECT_FALSE(fs::exists(dir / "m"));
    EXPECT_EQ(create_one(long_path(dir.path(), 40000)), 1u);
    EXPECT_FALSE(fs::exists(dir / "m"));
}

TEST(BatchCreateDirs, APathOf32766UnitsIsWalkedOnlyWhereTheSystemReportsAMissingParent) {
    TempDir dir;
    EXPECT_EQ(create_one(long_path(dir.path(), 32766)), 1u);
#if defined(_WIN32)
    // The system takes the long name and reports the missing parent, so the walk
    // runs and makes the levels that are short enough.
    EXPECT_TRUE(fs::is_directory(dir / "m"));
#else
    // A POSIX system refuses a name this long before it looks for parents: that
    // failure is no missing parent, so nothing is walked.
    EXPECT_FALSE(fs::exists(dir / "m"));
#endif
}

#if defined(_WIN32)
/// Removes a folder tree at the end of a test that could not use a TempDir.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(fs::path path) : path_(std::move(path)) {}
    ~RemovedAtEnd() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;

private:
    fs::path path_;
};

std::string unique_name(const char* stem) { return stem + std::to_string(_getpid()); }

TEST(BatchCreateDirsWindows, ADrivePathBelowTheRootWithSlashes) {
    const fs::path drive = fs::temp_directory_path().root_name(); // "C:"
    const std::string top = unique_name("vesk-drive-");
    RemovedAtEnd cleanup(drive / "\\" / top);
    EXPECT_EQ(create_one(units(drive.string() + "/" + top + "/a/b")), 1u);
    EXPECT_TRUE(fs::is_directory(drive / "\\" / top / "a" / "b"));
}

TEST(BatchCreateDirsWindows, TheExtendedLengthFormCreatesTheLevelsBelowTheDrive) {
    TempDir dir;
    const PathString path = units("\\\\?\\") + to_path_string(dir.path()) + units("\\a\\b\\c");
    EXPECT_EQ(create_one(path), 1u);
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
}

/// Under Wine a share \\host\share is a folder of the prefix, dosdevices\unc\host\share.
fs::path wine_unc_root() {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || prefix[0] != '/') return {};
    return fs::path("Z:" + std::string(prefix)).make_preferred() / "dosdevices" / "unc";
}

TEST(BatchCreateDirsWindows, AShareLikePrefixIsPassedOverAndTheLevelsBelowItAreCreated) {
    const fs::path unc = wine_unc_root();
    if (unc.empty()) GTEST_SKIP() << "needs a Wine prefix to hold a share";
    const std::string host = unique_name("vesk-host-");
    const fs::path share = unc / host / "share";
    const bool had_unc = fs::exists(unc);
    RemovedAtEnd cleanup(had_unc ? unc / host : unc);
    fs::create_directories(share);

    const PathString path = units("\\\\" + host + "\\share\\a/b\\c");
    EXPECT_EQ(create_one(path), 1u);
    EXPECT_TRUE(fs::is_directory(share / "a" / "b" / "c"));
}
#endif

} // namespace
