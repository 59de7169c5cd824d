// The files service: which file a name reaches, what roundtrip keeps of a file
// besides its bytes, listing a folder, opening a listed source, reading a file
// by its name, and writing a file under a temporary name.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "paths.hpp"

namespace vesk::cli {

class HeldFolder;

// Which file a name reaches: the device and inode on POSIX, the volume serial
// number and file index on Windows. Two names are one file exactly when their
// identities are equal, whatever their spelling (case, "." and "..", \\?\,
// short names, links).

struct FileIdentity {
    std::uint64_t volume;
    std::uint64_t index;

    friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
    std::size_t operator()(const FileIdentity& id) const noexcept {
        return static_cast<std::size_t>(id.index * 0x9E3779B97F4A7C15u ^ id.volume);
    }
};

enum class Links {
    follow,     // the file a symbolic link or junction leads to
    not_follow, // the link itself
};

/// The identity of the file or folder at `path`. Empty, with `problem` set in
/// the system's words, when it cannot be read (it does not exist, say).
std::optional<FileIdentity> identity_of(const NativePath& path, Links links, std::string& problem);

// What roundtrip keeps of a file besides its bytes, and the links it recreates.
// These take a path. Below SRC the tool reads through a HeldFolder instead;
// below DEST it passes the name HeldFolder::name_below gives (POSIX:
// /proc/self/fd/N/...), which starts at DEST's held folder, never at the root:
// the names after it are resolved again, inside a DEST that is the running
// user's, 0700 and locked, where no other user can put a link.

/// A file's time as the system holds it: whole seconds, and the nanoseconds
/// past them, kept apart, so that every time a file system holds fits (one
/// count of nanoseconds in 64 bits ends in 2262 and starts in 1677).
struct FileTime {
    /// Since 1970 on POSIX, negative before it; since 1601 on Windows.
    std::int64_t seconds = 0;
    /// 0 to 999'999'999, counted forwards from `seconds` also before 1970.
    std::uint32_t nanoseconds = 0;

    friend auto operator<=>(const FileTime&, const FileTime&) = default;
};

/// The time as `date -d @S.N` reads it on POSIX (seconds since 1601 on Windows).
std::string describe(const FileTime& time);

struct FileMetadata {
    std::uint64_t size = 0;
    /// The modification time. POSIX keeps nanoseconds, Windows 100-nanosecond ticks.
    FileTime modified{};
    /// POSIX: the mode's permission bits (07777). Windows: 1 when read-only.
    std::uint32_t permissions = 0;
    std::uint32_t link_count = 1; // 0 when not known (a Windows folder listing)
    FileIdentity identity{};
    /// POSIX: the owner's and group's ids; 0 on Windows, where none are kept.
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    /// POSIX: the change time; with the identity and the size, what tells
    /// that a name no longer holds the file listed.
    FileTime changed{};
    /// POSIX: a regular file that takes less room on disk than its size (its
    /// blocks say so), which may have holes. Never on Windows.
    bool sparse = false;
};

/// What the permission bits stand for on this system, for the summary.
extern const char* const permissions_name;

/// Whether symbolic links are read and recreated here. Windows asks for a
/// privilege (or developer mode) to create them, and Wine reports success
/// without making one, so there links are reported, not recreated.
extern const bool symbolic_links_kept;

/// The metadata of `path` itself, not following a symbolic link.
bool read_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem);

/// The size, modification time and permissions of `path` alone, as cheaply
/// as the system tells them (on Windows without opening the file).
bool read_kept_metadata(const NativePath& path, FileMetadata& metadata, std::string& problem);

/// Whether this run may give its copies any owner (root, or CAP_CHOWN): then
/// roundtrip keeps each entry's owner and group. Never on Windows.
bool owners_can_be_kept();

/// Sets the metadata of `relative` below the held `folder` (reached from it,
/// not from the root) to that of `wanted`, in this order: with `owners`,
/// first the owner and group (changing them clears set-id bits and
/// security.capability, so before the mode and the attributes); then the
/// permissions; then `before_times` sets ACLs (a chmod rewrites an ACL's mask,
/// so after the mode) and the other attributes; the modification time last,
/// since each of those changes it on some file systems. For a symbolic link
/// (`link`) only its owner and its own time. The time is not read back: a file
/// system may hold a time other than the one given (Linux clamps one it
/// cannot hold and reports success), which the compare of metadata after
/// tells, saying what it holds. When the copy's owner or group
/// is not the source's, its mode keeps no S_ISUID or S_ISGID bit, as cp -p
/// does; `wanted.permissions` then says the mode that was set. A call that
/// would change nothing is left out; `as_written`, when the caller read the
/// copy's metadata after writing it, spares reading it again.
bool restore_metadata(const HeldFolder& folder, const NativePath& relative, FileMetadata& wanted, bool link,
                      bool owners, std::string& problem, const FileMetadata* as_written = nullptr,
                      const std::function<void()>& before_times = {});

/// The target a symbolic link holds, as written in it.
bool read_link(const NativePath& path, NativePath& target, std::string& problem);

/// Creates `path` as a symbolic link holding `target`.
bool make_symbolic_link(const NativePath& target, const NativePath& path, std::string& problem);

/// Creates `path` as a second name of the existing file `existing`.
bool make_hard_link(const NativePath& existing, const NativePath& path, std::string& problem);

/// The absolute path of an existing `path` with every link, "." and ".."
/// resolved, so that its lexical parents are its real ones.
std::optional<NativePath> resolved_path(const NativePath& path, std::string& problem);

// Listing one folder, the only part of the tree walk that differs between systems.

enum class EntryKind {
    folder,
    file,       // a regular file
    link,       // a symbolic link (on Windows any reparse point, junctions too): not followed
    other,      // a special file (a device, pipe or socket): not read
    unreadable, // its type or size could not be read; `problem` says why
};

struct ListedEntry {
    std::filesystem::path::string_type name;
    EntryKind kind;
    bool sized;         // for a file: whether `size` holds its length yet
    std::uint64_t size;
    std::string problem;
    /// Windows: the listing gives all of a file's metadata but its link count
    /// (left 0, "not known"), so no file needs opening.
    bool has_metadata = false;
    FileMetadata metadata{};
};

/// The entries of `folder`, without following symbolic links, in no order.
/// By path: for a folder the caller names itself; HeldFolder::list for one
/// reached from a held folder.
/// A file's size is filled in when the listing gave it for free; the others
/// are left to HeldFolder::entry_metadata. False, with `problem` set, when the folder
/// cannot be listed. With Links::not_follow (a folder that a listing found)
/// the folder is opened as itself: a link or junction in its place is not
/// entered; with `listed` too, the identity its parent's listing gave it,
/// it is listed only if it is still that folder. Either failing is "changed
/// while it was listed; left out".
bool list_folder(const std::filesystem::path& folder, std::vector<ListedEntry>& entries, std::string& problem,
                 Links links = Links::follow, const FileIdentity* listed = nullptr);

// A file of SRC opened as its listing saw it. The library opens files by path
// and follows links anywhere in one, so a path checked before or after its
// read may have led elsewhere during it; instead the tool opens each source
// itself from SRC down, never through a link, checks that it is the file
// listed, and hands the library a name of that open file.

// A folder held open: the start of every open below it, so that a tree is
// reached from the folders the run holds, one name at a time, never through
// a link and never by a path resolved again from the root. POSIX holds a
// descriptor; Windows holds the folder's path (names below it are resolved
// again there).

enum class HeldOpen {
    opened,  // the folder, open now
    changed, // the name is no folder now (a link, say), or not the folder expected
    missing, // nothing has the name
    failed,  // it cannot be opened (`problem` says why)
};

enum class FolderLock {
    locked,      // this run alone holds it until the folder is let go
    busy,        // another run holds it
    unsupported, // the file system cannot lock it (`problem` says why)
};

class HeldFolder {
public:
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    ~HeldFolder();

    /// Opens the folder `path` as the operand names it (a link to it is followed).
    bool open(const NativePath& path, std::string& problem);

    /// Opens its entry `name` as `child`, not following a link: `changed` when
    /// it is no folder, or when `expected` is given and it is not that folder.
    HeldOpen open_folder(const NativePath& name, const FileIdentity* expected, HeldFolder& child,
                         std::string& problem) const;

    /// Makes its folder `name`, private to the running user (0700 on POSIX),
    /// and opens it as `child`, checked to be the folder made: the running
    /// user's and empty. `changed` when the name was taken before it could be
    /// made (the caller may open what is there and judge it), `failed` else.
    HeldOpen make_folder(const NativePath& name, HeldFolder& child, std::string& problem) const;

    /// The folder's own metadata, read from the folder held.
    bool metadata(FileMetadata& metadata, std::string& problem) const;
    /// The metadata of its entry `name` itself (empty: the folder), not
    /// following a link, and when asked what kind of entry it is.
    bool entry_metadata(const NativePath& name, FileMetadata& metadata, std::string& problem,
                        EntryKind* kind = nullptr) const;
    /// What read_kept_metadata gives of its entry `name`, as cheaply.
    bool entry_kept_metadata(const NativePath& name, FileMetadata& metadata, std::string& problem) const;
    /// The target the symbolic link `name` holds, as written in it.
    bool entry_link(const NativePath& name, NativePath& target, std::string& problem) const;
    /// Its entries, as list_folder gives them, read from the folder held.
    bool list(std::vector<ListedEntry>& entries, std::string& problem) const;

    /// An exclusive lock on the folder, taken without waiting and kept while it is held.
    FolderLock lock(std::string& problem);

    /// A name of `relative` (names separated as the system separates them;
    /// empty for the folder itself) that the system resolves from the folder
    /// held, not from its path: /proc/self/fd/N/relative on POSIX, its path
    /// joined with `relative` on Windows.
    NativePath name_below(const NativePath& relative) const;

    bool is_open() const { return !path_.empty(); }
    std::intptr_t raw() const { return raw_; }
    /// Its path, for messages: the operand, joined with the names below it.
    const NativePath& path() const { return path_; }

private:
    std::intptr_t raw_ = -1;
    NativePath path_;
    /// Windows, for a folder opened below another: the identity it was opened
    /// as, checked again while it is held for its listing.
    std::optional<FileIdentity> identity_;
};

enum class ListedOpen {
    opened,  // the file listed, open now
    changed, // the name leads elsewhere now: a link on the way, another file, another size or time
    failed,  // it cannot be opened (`problem` says why): missing, say
};

class HeldParent;
struct OpenFolder; // one folder a HeldParent holds (POSIX)

/// One open source file. It stays open until the object ends, so that the
/// name it gives the library keeps naming it.
class ListedFile {
public:
    ListedFile() = default;
    ListedFile(const ListedFile&) = delete;
    ListedFile& operator=(const ListedFile&) = delete;
    ListedFile(ListedFile&& other) noexcept;
    ListedFile& operator=(ListedFile&&) = delete;
    ~ListedFile();

    /// Opens `relative` (names separated as the system separates them) below
    /// `root` and checks it against `listed`: identity, size, modification and
    /// change times, a regular file.
    ListedOpen open(const HeldFolder& root, const NativePath& relative, const FileMetadata& listed,
                    std::string& problem);

    /// The same, reached from the folders `parent` holds on the way, so that
    /// files of one folder cost one open each.
    ListedOpen open(HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                    const FileMetadata& listed, std::string& problem);

    /// For the library to read: as open(parent, ...), except that a file whose
    /// folder no other user can write is not opened here at all. Its name for
    /// the library then starts at that held folder (POSIX: /proc/self/fd/N/name),
    /// which nobody but the running user can change; unchanged() then checks,
    /// after the read, that the name still holds the file listed.
    ListedOpen reach(HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                     const FileMetadata& listed, std::string& problem);

    /// The name to hand the library for this open file: /proc/self/fd/N on
    /// POSIX, the file's own path on Windows.
    const NativePath& library_name() const { return library_name_; }

    /// Whether the file still has the listed size and times, after a read (and,
    /// when reached by its name, is still the file listed).
    bool unchanged(const FileMetadata& listed) const;

    /// A C stream over the open file from its start; null, with errno set,
    /// when it cannot be had. The caller closes it.
    std::FILE* stream() const;

    /// Reads up to `size` bytes at `offset` of the open file; `got` says how
    /// many, fewer only at its end. False, with `problem` set, when it cannot.
    bool read_part(std::uint64_t offset, void* into, std::size_t size, std::size_t& got, std::string& problem) const;

    /// As read_part, in one read where the system allows: a regular file gives
    /// fewer bytes than asked only at its end.
    bool read_once(std::uint64_t offset, void* into, std::size_t size, std::size_t& got, std::string& problem) const;

private:
    friend ListedOpen open_first_read(ListedFile&, class HeldParent&, const HeldFolder&, const NativePath&,
                                      std::uint64_t, FileMetadata&, std::string&);
    friend bool read_head(const ListedFile&, void*, std::size_t, std::size_t&, std::string&);
    friend ListedOpen open_made(ListedFile&, HeldParent&, const HeldFolder&, const NativePath&, std::string&);

    std::intptr_t raw_ = -1;
    NativePath library_name_;
    // Reached by its name (raw_ closed): the folder it is named from, and the name.
    std::shared_ptr<const OpenFolder> folder_;
    std::intptr_t folder_raw_ = -1;
    NativePath name_;
};

// A file read more than once by a run that lists sizes alone (dups): its first
// read takes the file as it finds it, opened as ListedFile::open opens (from
// the held root, no link followed, never waiting on a FIFO), and every later
// read opens it with ListedFile::open against what the first one found, so a
// file swapped meanwhile, for a link, a FIFO or another file, is told.

/// The folders on the way to the file opened last (POSIX), each held, so
/// that the next file is reached from the deepest folder the two share and
/// only the rest is opened: files listed in folder order cost about one open
/// each, not one per folder on their way. A file reached by its name keeps its
/// folder open after the parent moves on.
class HeldParent {
public:
    HeldParent() = default;
    HeldParent(const HeldParent&) = delete;
    HeldParent& operator=(const HeldParent&) = delete;
    ~HeldParent();

private:
    friend ListedOpen open_first_read(ListedFile&, HeldParent&, const HeldFolder&, const NativePath&,
                                      std::uint64_t, FileMetadata&, std::string&);
    friend ListedOpen open_made(ListedFile&, HeldParent&, const HeldFolder&, const NativePath&, std::string&);
    friend class ListedFile;
    friend struct HeldParentWalk;

    std::intptr_t root_ = -1;
    bool root_private_ = false;          // whether no other user can write the root
    std::vector<NativePath> names_;      // below the root, outermost first
    std::vector<std::shared_ptr<const OpenFolder>> folders_; // each one, held
};

/// Opens `relative` below `root` into `file`, from `parent` when it holds the
/// file's folder, and fills `found` from the open file: identity, size and
/// times. Changed when it is no regular file of `size` bytes.
ListedOpen open_first_read(ListedFile& file, HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                           std::uint64_t size, FileMetadata& found, std::string& problem);

/// Opens a file the run made itself, below `root` (DEST, which nobody but the
/// running user can write) from what `parent` holds, without looking at it:
/// what it holds is told by reading it. No link is followed on the way.
ListedOpen open_made(ListedFile& file, HeldParent& parent, const HeldFolder& root, const NativePath& relative,
                     std::string& problem);

/// Reads up to `size` bytes from the start of the open `file` into `into`;
/// `got` says how many. False, with `problem` set, when it cannot be read,
/// or when another program holds it as the library would find it held.
bool read_head(const ListedFile& file, void* into, std::size_t size, std::size_t& got, std::string& problem);

/// How many sources one batch may hold open at once: the process's limit on
/// open files, raised as far as it may be, less room for the library's own.
std::size_t files_open_at_once();

// Opening a file by its system name with the C library, for the tool's own
// streamed reads (CRC-32 and comparison).

/// The file opened for reading in binary mode, or null with errno set.
std::FILE* open_for_reading(const NativePath& path);

// A file written under a temporary name beside its final one and given that
// name only when the writer says it is complete, so that a copy cut short or
// found wrong never stands under the name of the file it copies.

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    /// Removes the temporary file unless commit() gave it its name.
    ~StagedFile();

    /// Creates a new file in `target`'s folder, of a name that nothing there has.
    bool create(const NativePath& target, std::string& problem);
    bool write(const void* bytes, std::size_t size, std::string& problem);
    /// Writes `size` bytes at `offset`, wherever write() has got to. Safe from
    /// several threads at once, each writing its own range.
    bool write_at(std::uint64_t offset, const void* bytes, std::size_t size, std::string& problem);
    /// Leaves the next `size` bytes unwritten (a hole where the file system
    /// keeps holes, zeros where not), the file that long at least.
    bool skip(std::uint64_t size, std::string& problem);
    /// Closes the file and gives it the target's name, replacing what is there.
    bool commit(std::string& problem);

private:
    std::intptr_t raw_ = -1;
    NativePath temporary_;
    NativePath target_;
};

/// For a run that is interrupted: waits while a staged file is being created
/// or given its name, then removes the temporary file of every staging not
/// committed, and makes every later create() and commit() fail, so that no
/// temporary is left behind when the process ends. What was committed stays.
void abandon_staged_files();

} // namespace vesk::cli
