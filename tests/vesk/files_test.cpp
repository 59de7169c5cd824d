// The files service: the listing of a folder that its parent's listing named,
// which is listed only while it is the folder listed, never through a link;
// how a file time is told in messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/attributes.hpp"
#include "os/files.hpp"

namespace vesk::cli {
namespace {

namespace fs = std::filesystem;

// Checks folder listing against real folders on disk, and two pure functions against values built
// by hand. Each fixture test starts from a fresh scratch tree of two folders, whose single files
// bear different names, so a listing shows which folder was read. The swap tests take a folder's
// identity first, then change what its path leads to, and pass the old identity to `list_folder`;
// taken after the change, it would match the newcomer and prove nothing.
class ListedFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / (std::string("vesk-files-test-") + test->name());
        // Clears what a run that ended before `TearDown` left under the same name.
        fs::remove_all(root_);
        fs::create_directories(root_ / "listed");
        fs::create_directories(root_ / "other");
        std::ofstream(root_ / "listed" / "mine") << "listed";
        std::ofstream(root_ / "other" / "theirs") << "other";
    }
    void TearDown() override { fs::remove_all(root_); }

    FileIdentity identity(const fs::path& path) const {
        std::string problem;
        // A failure here is recorded but does not stop the test: the ASSERT macros return void,
        // which a function with a result cannot do. The caller goes on with a default identity.
        const auto found = identity_of(path.native(), Links::not_follow, problem);
        EXPECT_TRUE(found) << problem;
        return found.value_or(FileIdentity{});
    }

    fs::path root_;
};

TEST_F(ListedFolder, IsListedWhileItIsTheFolderListed) {
    const FileIdentity listed = identity(root_ / "listed");
    std::vector<ListedEntry> entries;
    std::string problem;
    ASSERT_TRUE(list_folder(root_ / "listed", entries, problem, Links::not_follow, &listed)) << problem;
    // Must stop the test on another count, as `entries[0]` is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(fs::path(entries[0].name), fs::path("mine"));
}

TEST_F(ListedFolder, SwappedForAnotherFolderIsNotListed) {
    const FileIdentity listed = identity(root_ / "listed");
    fs::rename(root_ / "listed", root_ / "moved");
    fs::rename(root_ / "other", root_ / "listed");
    std::vector<ListedEntry> entries;
    std::string problem;
    EXPECT_FALSE(list_folder(root_ / "listed", entries, problem, Links::not_follow, &listed));
    EXPECT_EQ(problem, "changed while it was listed; left out");
    EXPECT_TRUE(entries.empty());
}

TEST_F(ListedFolder, SwappedForALinkToItIsNotFollowed) {
    if (!symbolic_links_kept) {
        GTEST_SKIP() << "symbolic links are not made here";
    }
    const FileIdentity listed = identity(root_ / "listed");
    fs::rename(root_ / "listed", root_ / "moved");
    // The link leads to the very folder whose identity was taken, so a listing that followed it
    // would find a match; only the refusal to follow links can make this fail.
    fs::create_directory_symlink(root_ / "moved", root_ / "listed");
    std::vector<ListedEntry> entries;
    std::string problem;
    EXPECT_FALSE(list_folder(root_ / "listed", entries, problem, Links::not_follow, &listed));
    EXPECT_TRUE(entries.empty());
}

TEST_F(ListedFolder, FoundByAListingALinkInItsPlaceIsNotFollowed) {
    if (!symbolic_links_kept) {
        GTEST_SKIP() << "symbolic links are not made here";
    }
    fs::create_directory_symlink(root_ / "other", root_ / "link");
    std::vector<ListedEntry> entries;
    std::string problem;
    // No identity is passed, so the refusal rests on `Links::not_follow` alone.
    EXPECT_FALSE(list_folder(root_ / "link", entries, problem, Links::not_follow));
    EXPECT_EQ(problem, "changed while it was listed; left out");
    EXPECT_TRUE(list_folder(root_ / "link", entries, problem, Links::follow)) << problem; // an operand's own link
    EXPECT_EQ(entries.size(), 1u);
}

TEST(FileTimeDescribed, ReadsAsDateReadsItAlsoBefore1970) {
#if defined(_WIN32)
    EXPECT_EQ(describe({13'000'000'000, 100}), "13000000000.000000100 s since 1601");
#else
    // The nanoseconds count forward from the whole second, also below zero: -1 s + 0.5 s = -0.5 s.
    // Printing the two fields side by side would give -1.5.
    EXPECT_EQ(describe({-1, 500'000'000}), "@-0.500000000"); // half a second before 1970
    EXPECT_EQ(describe({-2, 0}), "@-2.000000000");
    EXPECT_EQ(describe({32'503'680'000, 1}), "@32503680000.000000001");
#endif
}

// A refused ACL leaves the group bits of its owning-group entry; a value that
// is no ACL the kernel gives (cut short, another version) yields none, so the
// caller narrows to nothing rather than trusting it.
TEST(OwningGroupBits, ReadFromTheGroupEntryNeverTheMask) {
    if (attributes_not_kept[0] != '\0') {
        GTEST_SKIP() << "ACLs are not kept here";
    }
    // Lays out one entry in eight little-endian bytes: tag in two, permissions in two, id in four.
    // Only the low byte of tag and permissions is written, so both must stay below 256; id 65534
    // becomes FE FF 00 00.
    const auto entry = [](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        std::string bytes(8, '\0');
        bytes[0] = static_cast<char>(tag);
        bytes[2] = static_cast<char>(permissions);
        for (int k = 0; k < 4; ++k) {
            bytes[4 + k] = static_cast<char>(id >> (8 * k));
        }
        return bytes;
    };
    // The length is given because the literal holds zero bytes, at the first of which the string
    // would otherwise end.
    const std::string version("\x02\0\0\0", 4);
    // user::rw- user:65534:rw- group::--- mask::rw- other::r--
    const std::string acl = version + entry(0x01, 6, ~0u) + entry(0x02, 6, 65534) + entry(0x04, 0, ~0u) +
                            entry(0x10, 6, ~0u) + entry(0x20, 4, ~0u);
    // The group entry grants 0 and the mask 6, so an answer of 6 would mean the mask was read.
    EXPECT_EQ(owning_group_bits(acl), 0u);
    EXPECT_EQ(owning_group_bits(version + entry(0x04, 5, ~0u)), 5u);
    const struct {
        const char* what;
        std::string value;
    } broken[] = {
        {"empty", ""},
        {"the version alone, no group entry", version},
        {"cut inside an entry", (version + entry(0x04, 7, ~0u)).substr(0, 9)},
        {"another version", std::string("\x01\0\0\0", 4) + entry(0x04, 7, ~0u)},
    };
    for (const auto& value : broken) {
        // No value differs from 0, which is a valid answer above.
        EXPECT_EQ(owning_group_bits(value.value), std::nullopt) << value.what;
    }
}

} // namespace
} // namespace vesk::cli
