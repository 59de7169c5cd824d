// Allocation failure at every call site: for each export that allocates, and
// for k = 0, 1, ... until a call makes fewer than k + 1 allocations, a child
// process runs the call with its k-th allocation failing (counted on every
// thread, only while the call runs) and checks that it gave what
// vesk_native.h says it gives when memory runs out, that every block it took
// is free again, and that it left no descriptor open. A child of its own per
// run, so that each starts from the same state: the pool with no workers
// unless the case starts them first, no table but the case's own.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "allocation_ledger.hpp"
#include "vesk_native.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using vesk::sweep::AllocationLedger;
using vesk::sweep::LiveBlock;

// The ledger is either linked into this program or looked up among the objects loaded with it,
// where a preloaded shim is found. A null result makes main stop before any case runs.
AllocationLedger* find_ledger() {
#if defined(VESK_SWEEP_LINKED_LEDGER)
    return vesk_allocation_ledger();
#else
    auto* get = reinterpret_cast<AllocationLedger* (*)()>(dlsym(RTLD_DEFAULT, "vesk_allocation_ledger"));
    return get != nullptr ? get() : nullptr;
#endif
}

// Set by main before the first fork, so each child starts with the pointer filled in.
AllocationLedger* ledger = nullptr;

/// The exports the sweep calls. In the plain build they come from dlopen, as
/// the interface's ctypes loads the library: thread-local storage of a loaded
/// library is then allocated as each thread first touches it, inside the count.
struct Exports {
    // The types are taken from the header's declarations, so a call here that no longer fits a
    // changed signature fails to compile.
    decltype(&::dedup_create) dedup_create = nullptr;
    decltype(&::dedup_destroy) dedup_destroy = nullptr;
    decltype(&::batch_read_files) batch_read_files = nullptr;
    decltype(&::batch_create_dirs) batch_create_dirs = nullptr;
    decltype(&::check_large_file_dedup) check_large_file_dedup = nullptr;
    decltype(&::batch_write_files) batch_write_files = nullptr;
    decltype(&::fast_crc32) fast_crc32 = nullptr;
};
Exports lib;

#if defined(VESK_SWEEP_LIBRARY_FILE)
template <class Function>
bool bind(void* library, Function& function, const char* name) {
    // dlsym knows only the name: the cast trusts that the loaded library was built from the same
    // header.
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}
#define VESK_BIND(name) bind(library, lib.name, #name)
#else
// The comma expression yields true, so bind_exports can chain this form and the dlsym form with
// the same &&.
#define VESK_BIND(name) (lib.name = &::name, true)
#endif

bool bind_exports() {
#if defined(VESK_SWEEP_LIBRARY_FILE)
    // The handle is never closed, because the pointers in `lib` must stay valid until the process
    // ends. Loading happens in the parent, so the children inherit the mapped library and none of
    // them loads it again.
    void* library = dlopen(VESK_SWEEP_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
#endif
    return VESK_BIND(dedup_create) && VESK_BIND(dedup_destroy) && VESK_BIND(batch_read_files) &&
           VESK_BIND(batch_create_dirs) && VESK_BIND(check_large_file_dedup) && VESK_BIND(batch_write_files) &&
           VESK_BIND(fast_crc32);
}
#undef VESK_BIND

Bytes pattern(std::size_t size, unsigned seed) {
    Bytes bytes(size);
    // A xorshift generator that reaches zero stays there, and the + 1 keeps seed 0 away from it.
    // Seed 0 starts at x = 1, which the three steps turn into 0x2001, 0x2001 and 0x42021, so its
    // first byte is 0x21.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

void put_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes get_file(const fs::path& path) {
    // A file that cannot be opened reads as empty. The write cases compare with 500 or 3000 bytes,
    // so a missing file matches neither and is reported.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

int open_descriptors() {
    int count = 0;
    // The count includes ".", ".." and the descriptor that opendir itself holds. Those extras are
    // the same each time, so only the difference between two counts means anything.
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

/// Blocks still live that the library asked for. Under the shim, blocks that
/// the dynamic loader or the C library took for a worker thread that the call
/// started (its thread-local storage) live as long as the thread: not a leak.
std::size_t leaked_blocks() {
    LiveBlock live[AllocationLedger::capacity];
    const std::size_t count = ledger->live(live, AllocationLedger::capacity);
    std::size_t leaked = 0;
    // The second bound keeps the loop inside the array should the ledger report more blocks than
    // it could copy out.
    for (std::size_t i = 0; i < count && i < AllocationLedger::capacity; ++i) {
        Dl_info where{};
        // dladdr names the loaded file that holds the address which asked for the block. An
        // address it cannot place counts as the library's, so an unknown owner shows up as a leak
        // and is not passed over.
        const bool system = dladdr(live[i].caller, &where) != 0 && where.dli_fname != nullptr &&
                            (std::strstr(where.dli_fname, "/ld-linux") != nullptr ||
                             std::strstr(where.dli_fname, "/libc.so") != nullptr);
        if (!system) ++leaked;
    }
    return leaked;
}

using Paths = std::vector<std::u16string>;

std::vector<const vesk_path_char*> pointers(const Paths& paths) {
    std::vector<const vesk_path_char*> out;
    // The pointers lead into the strings of `paths`, so take them only once that vector is
    // complete. A later push_back may move the strings, and a short one keeps its characters
    // inside the object that moves.
    for (const auto& path : paths) out.push_back(path.c_str());
    return out;
}

/// One export called one way: `prepare` runs before the counting starts,
/// `call` while it runs, `check` after it (with whether an allocation failed)
/// and returns what was wrong, or an empty string.
struct Case {
    const char* name;
    // The three functions of a case reach their common state through a shared_ptr that each
    // captures, so a copied Case still works on the same state.
    std::function<void(const fs::path&)> prepare;
    std::function<void()> call;
    std::function<std::string(bool failed)> check;
};

// ---- dedup_create ---------------------------------------------------------

Case dedup_create_case() {
    auto table = std::make_shared<DedupTable*>(nullptr);
    return {"dedup_create", [](const fs::path&) {}, [table] { *table = lib.dedup_create(2048); },
            [table](bool failed) -> std::string {
                const bool made = *table != nullptr;
                lib.dedup_destroy(*table);
                // The two flags must differ. Both true is a table in spite of a failed allocation;
                // both false is no table although nothing failed.
                if (failed == made) return failed ? "a table although an allocation failed" : "no table";
                return "";
            }};
}

// ---- fast_crc32, the first call of the process ----------------------------

/// The tables are built inside the counted call: the parent never builds them.
Case first_crc_case() {
    auto crc = std::make_shared<std::uint32_t>(0);
    // 0xCBF43926 is the well-known CRC-32 check value of the text "123456789". The check ignores
    // whether an allocation failed: the result must be right in both cases.
    return {"fast_crc32, first call", [](const fs::path&) {},
            [crc] { *crc = lib.fast_crc32(reinterpret_cast<const std::uint8_t*>("123456789"), 9, 0); },
            [crc](bool) -> std::string { return *crc == 0xCBF43926u ? "" : "a wrong CRC-32"; }};
}

// ---- batch_read_files -----------------------------------------------------

/// Twelve files, an empty one, two repeats of one content and one of another,
/// a name outside ASCII; every file looked up in a fresh table.
struct ReadCase {
    std::vector<Bytes> contents;
    Paths paths;
    DedupTable* table = nullptr;
    Bytes buffer;
    std::vector<std::uint32_t> sizes, crcs;
    std::vector<std::int32_t> ids, duplicate_of;
    std::vector<std::uint8_t> status, lookups;
    std::vector<const vesk_path_char*> path_pointers;
    std::uint64_t packed = 0;

    // Fills the outputs before the call, and its low byte 0xA5 fills `status`, so that check can
    // tell a call that wrote nothing from one that wrote results.
    static constexpr std::uint32_t sentinel = 0xA5A5A5A5u;

    void prepare(const fs::path& dir) {
        // Sizes run from 100 bytes for file 0 to 507 for file 11. The next lines then empty file
        // 3, make 5 and 9 copies of 1, and make 10 a copy of 7.
        for (unsigned i = 0; i < 12; ++i) contents.push_back(pattern(100 + 37 * i, i));
        contents[3].clear();
        contents[5] = contents[1];
        contents[9] = contents[1];
        contents[10] = contents[7];
        std::uint64_t total = 0;
        for (unsigned i = 0; i < contents.size(); ++i) {
            const fs::path path = dir / (i == 6 ? fs::path(u8"f\u00fc\u65e5") : fs::path("f" + std::to_string(i)));
            put_file(path, contents[i]);
            paths.push_back(path.u16string());
            sizes.push_back(static_cast<std::uint32_t>(contents[i].size()));
            ids.push_back(static_cast<std::int32_t>(i));
            total += contents[i].size();
        }
        // The total counts the duplicates as well, so there is room even for a run that stores
        // every file.
        buffer.assign(total, 0);
        crcs.assign(contents.size(), sentinel);
        duplicate_of.assign(contents.size(), static_cast<std::int32_t>(sentinel));
        status.assign(contents.size(), 0xA5);
        // Made before the counting starts, so the table's creation is not part of this sweep;
        // dedup_create has a case of its own.
        table = lib.dedup_create(0);
        lookups.assign(contents.size(), 1);
        // Taken last, when `paths` no longer grows.
        path_pointers = pointers(paths);
    }

    // Allocates nothing of its own: every count is the library's.
    void call() {
        packed = lib.batch_read_files(path_pointers.data(), sizes.data(), ids.data(), lookups.data(), nullptr,
                                  static_cast<std::uint32_t>(contents.size()), table, buffer.data(), buffer.size(),
                                  crcs.data(), duplicate_of.data(), status.data());
    }

    /// The outcome when file `unread` (or none, when it is past the end) could not be read.
    std::string differs_from_one_unread(std::size_t unread) const {
        std::vector<int> first_of(contents.size(), -1);
        Bytes expected_packed;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            const auto want_crc = i == unread ? 0u : lib.fast_crc32(contents[i].data(), contents[i].size(), 0);
            std::uint8_t want_status = FILE_STORED;
            std::int32_t want_first = -1;
            if (i == unread) {
                want_status = FILE_NOT_READ;
            } else if (!contents[i].empty()) {
                // The expected original is the earliest equal file that was read. If file 1 is the
                // unread one, file 5 finds no partner and is stored, and file 9 becomes a
                // duplicate of 5 instead of 1.
                for (std::size_t j = 0; j < i; ++j) {
                    if (j != unread && contents[j] == contents[i]) {
                        want_first = static_cast<std::int32_t>(j);
                        want_status = FILE_DUPLICATE;
                        break;
                    }
                }
            }
            // Stored files lie back to back in index order. Duplicates and the unread file take no
            // room, and an empty file is stored but adds no bytes.
            if (want_status == FILE_STORED) {
                expected_packed.insert(expected_packed.end(), contents[i].begin(), contents[i].end());
            }
            if (status[i] != want_status || crcs[i] != want_crc || duplicate_of[i] != want_first) {
                return "file " + std::to_string(i) + ": status " + std::to_string(status[i]) + ", crc " +
                       std::to_string(crcs[i]) + ", duplicate of " + std::to_string(duplicate_of[i]);
            }
        }
        // The sizes are compared first, so std::equal runs only when the call reported exactly the
        // expected length.
        if (packed != expected_packed.size() || !std::equal(expected_packed.begin(), expected_packed.end(), buffer.begin())) {
            return "the packed bytes are not the stored files";
        }
        return "";
    }

    std::string check(bool failed) {
        lib.dedup_destroy(table);
        // A failed allocation may end in one of two ways: the call gives up before it writes any
        // result, or exactly one file is marked unread and all others are handled as usual. This
        // looks for the first way.
        bool untouched = packed == 0;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            untouched = untouched && crcs[i] == sentinel && status[i] == 0xA5;
        }
        if (untouched) return failed ? "" : "nothing written without a failed allocation";
        // The file count stands for "no file unread", an index that no file has.
        std::size_t unread = contents.size();
        for (std::size_t i = 0; i < contents.size(); ++i) {
            if (status[i] == FILE_NOT_READ) {
                if (unread != contents.size()) return "more than one file unread";
                unread = i;
            }
        }
        // An unread file and a failed allocation must come together: either one without the other
        // is an error.
        if (failed != (unread != contents.size())) return failed ? "every file read" : "a file unread";
        return differs_from_one_unread(unread);
    }
};

Case batch_read_case() {
    auto state = std::make_shared<ReadCase>();
    return {"batch_read_files", [state](const fs::path& dir) { state->prepare(dir); }, [state] { state->call(); },
            [state](bool failed) { return state->check(failed); }};
}

// ---- batch_create_dirs ----------------------------------------------------

Case create_dirs_case() {
    struct State {
        fs::path dir;
        Paths paths;
        std::vector<const vesk_path_char*> path_pointers;
        std::vector<fs::path> wanted;
        std::uint32_t processed = 0;
    };
    auto state = std::make_shared<State>();
    return {"batch_create_dirs",
            [state](const fs::path& dir) {
                state->dir = dir;
                fs::create_directory(dir / "exists");
                state->wanted = {dir / "exists", dir / "new", dir / "deep" / "a" / u8"b\u00fc" / "c"};
                for (const auto& path : state->wanted) state->paths.push_back(path.u16string());
                state->path_pointers = pointers(state->paths);
                // The list becomes exists, null, new, deep/a/bü/c: four entries, of which the null
                // one must not be counted. It goes in after pointers() because a u16string cannot
                // stand for a null pointer.
                state->path_pointers.insert(state->path_pointers.begin() + 1, nullptr);
            },
            [state] {
                state->processed = lib.batch_create_dirs(state->path_pointers.data(),
                                                     static_cast<std::uint32_t>(state->path_pointers.size()));
            },
            [state](bool failed) -> std::string {
                // Three is required even when an allocation failed, so the count does not show
                // whether a folder was made; the next check asks the disk.
                if (state->processed != 3) return "counted " + std::to_string(state->processed) + " paths";
                bool all = true;
                for (const auto& path : state->wanted) all = all && fs::is_directory(path);
                if (!failed && !all) return "a folder is missing";
                // Nothing but the paths and their prefixes.
                for (const auto& entry : fs::recursive_directory_iterator(state->dir)) {
                    bool prefix = false;
                    for (const auto& path : state->wanted) {
                        // The entry is a wanted path or a parent of one if the way from it to that
                        // path does not begin with "..". From deep to deep/a/bü/c the way is
                        // a/bü/c, and from a path to itself it is ".", but from exists it begins
                        // with "..".
                        const auto rel = fs::relative(path, entry.path());
                        prefix = prefix || (!rel.empty() && *rel.begin() != "..");
                    }
                    if (!prefix) return "made " + entry.path().string();
                }
                return "";
            }};
}

// ---- check_large_file_dedup -----------------------------------------------

Case large_file_case() {
    struct State {
        DedupTable* table = nullptr;
        std::u16string copy;
        std::uint32_t crc = 0, expected_crc = 0;
        std::int32_t first = 0, found = 0;
    };
    auto state = std::make_shared<State>();
    return {"check_large_file_dedup",
            [state](const fs::path& dir) {
                const Bytes bytes = pattern((5u << 19) + 3, 42); // two and a half 1 MiB reads
                put_file(dir / "original", bytes);
                put_file(dir / "copy", bytes);
                state->expected_crc = lib.fast_crc32(bytes.data(), bytes.size(), 0);
                // The original goes into the table under id 7 before the counting starts, so the
                // counted call has something to find.
                state->table = lib.dedup_create(0);
                const std::u16string original = (dir / "original").u16string();
                std::uint32_t crc = 0;
                std::int32_t first = 0;
                (void)lib.check_large_file_dedup(original.c_str(), bytes.size(), 7, state->table, &crc, &first);
                // Kept in the state so that the counted call builds no path string of its own,
                // whose allocations could be counted too.
                state->copy = (dir / "copy").u16string();
            },
            [state] {
                // The size must equal that of the pattern written in prepare, 2,621,443 bytes.
                state->found = lib.check_large_file_dedup(state->copy.c_str(), (5u << 19) + 3, 8, state->table,
                                                      &state->crc, &state->first);
            },
            [state](bool failed) -> std::string {
                lib.dedup_destroy(state->table);
                if (!failed && (state->found != 1 || state->first != 7 || state->crc != state->expected_crc)) {
                    return "the copy was not found";
                }
                // `first` starts at 0, so a -1 here shows that the failed call did set it.
                if (failed && (state->found != 0 || state->first != -1 || state->crc != 0)) {
                    return "found " + std::to_string(state->found) + ", crc " + std::to_string(state->crc);
                }
                return "";
            }};
}

// ---- batch_write_files ----------------------------------------------------

enum class Pool { none, cold, warm };

/// Files over older ones of other bytes: each must end as either, never cut.
Case write_case(const char* name, unsigned files, Pool pool) {
    struct State {
        fs::path dir;
        Bytes buffer;
        Paths paths;
        std::vector<const vesk_path_char*> path_pointers;
        std::vector<std::uint32_t> sizes, crcs;
        std::vector<std::uint64_t> offsets;
        std::vector<Bytes> old;
        // The starting values are not the ones that check asks for: success needs a failed index
        // of -1, and an open failure needs a CRC of 0. Without a warm-up, a call that leaves them
        // alone is caught.
        std::int32_t result = 0, failed_index = 0;
        std::uint32_t actual_crc = 1;
        std::int32_t write() {
            return lib.batch_write_files(path_pointers.data(), sizes.data(), offsets.data(), crcs.data(), nullptr,
                                     static_cast<std::uint32_t>(paths.size()), buffer.data(), &failed_index,
                                     &actual_crc);
        }
    };
    auto state = std::make_shared<State>();
    return {name,
            [state, files, pool](const fs::path& dir) {
                state->dir = dir;
                // Each file owns 3000 consecutive bytes of the buffer: file 2 has 6000 to 8999.
                state->buffer = pattern(std::size_t{files} * 3000, 9);
                for (unsigned i = 0; i < files; ++i) {
                    const fs::path path = dir / ("w" + std::to_string(i));
                    // The old files differ from the new ones in length as well, 500 bytes against
                    // 3000, so a file cut short or half replaced equals neither.
                    state->old.push_back(pattern(500, 100 + i));
                    put_file(path, state->old.back());
                    state->paths.push_back(path.u16string());
                    state->sizes.push_back(3000);
                    state->offsets.push_back(std::uint64_t{i} * 3000);
                    state->crcs.push_back(lib.fast_crc32(state->buffer.data() + i * 3000, 3000, 0));
                }
                state->path_pointers = pointers(state->paths);
                if (pool == Pool::warm) {
                    // The workers start now, outside the counted call.
                    if (state->write() != WRITE_OK) std::fprintf(stderr, "warm-up write failed\n");
                    // Puts the old bytes back. After the warm-up the files already hold the new
                    // ones, and a file that the counted call failed to write would look written.
                    for (unsigned i = 0; i < files; ++i) put_file(dir / ("w" + std::to_string(i)), state->old[i]);
                }
            },
            [state] { state->result = state->write(); },
            [state, pool](bool failed) -> std::string {
                const auto count = static_cast<std::int32_t>(state->paths.size());
                std::int32_t failed_at = -1;
                // Running out of memory may show only as an open failure that names a file. A CRC
                // mismatch or an I/O failure falls through to the error below.
                if (state->result == WRITE_OPEN_FAILED) {
                    failed_at = state->failed_index;
                    if (failed_at < 0 || failed_at >= count || state->actual_crc != 0) return "a bad failure report";
                } else if (state->result != WRITE_OK || state->failed_index != -1) {
                    return "result " + std::to_string(state->result);
                }
                // Without workers to start, every allocation is a path's.
                if (pool != Pool::cold && failed != (failed_at >= 0)) {
                    return failed ? "no file failed" : "a file failed";
                }
                // With a cold pool the failed allocation may belong to the start of a worker, and
                // the write may still succeed. So only the other direction is checked: no file may
                // fail unless an allocation did.
                if (pool == Pool::cold && !failed && failed_at >= 0) return "a file failed";
                for (std::int32_t i = 0; i < count; ++i) {
                    const Bytes now = get_file(state->dir / ("w" + std::to_string(i)));
                    const Bytes written(state->buffer.begin() + i * 3000, state->buffer.begin() + (i + 1) * 3000);
                    const bool is_old = now == state->old[i];
                    const bool is_new = now == written;
                    // Inline, the files before the failed one are written and none after it is touched.
                    const bool must_be_new = failed_at < 0 || (pool == Pool::none && i < failed_at);
                    // With file 5 failing inline, files 0 to 4 must be new and 5 to 7 old. On the
                    // pool the order is open: only file 5 must be old, and each of the others may
                    // be either, but whole.
                    const bool must_be_old = i == failed_at || (pool == Pool::none && failed_at >= 0 && i > failed_at);
                    if ((must_be_new && !is_new) || (must_be_old && !is_old) || (!is_old && !is_new)) {
                        return "file " + std::to_string(i) + " holds the wrong bytes";
                    }
                }
                return "";
            }};
}

/// What a child reports about its run.
struct Report {
    // A plain struct of fixed size, so it can cross the pipe as raw bytes in one small write.
    int reached;
    char problem[240];
};

void run_child(Case& test_case, const fs::path& dir, long k, int report_fd) {
    // A child that hangs, for instance on a lock that a failed allocation left held, is ended by
    // SIGALRM, and the parent then sees a run without a report.
    alarm(60);
    Report report{};
    test_case.prepare(dir);
    // Counted after prepare, so descriptors that the preparation leaves open are not blamed on the
    // call.
    const int descriptors_before = open_descriptors();
    ledger->arm(k);
    test_case.call();
    ledger->disarm();
    // Allocations are numbered from 0. A call that makes three reaches k = 0, 1 and 2, and with k
    // = 3 it runs without a failure.
    report.reached = ledger->seen() > k ? 1 : 0;
    // This must come before the leak count: check destroys the case's table, and the one that
    // dedup_create made inside the counted call would otherwise be reported as leaked.
    std::string problem = test_case.check(report.reached != 0);
    if (problem.empty() && open_descriptors() != descriptors_before) problem = "a descriptor left open";
    // An overflowed ledger may have dropped blocks, so its leak count would prove nothing.
    if (problem.empty() && ledger->overflowed()) problem = "more live blocks than the ledger holds";
    if (problem.empty()) {
        if (const std::size_t leaked = leaked_blocks(); leaked != 0) problem = std::to_string(leaked) + " blocks leaked";
    }
    // Cuts a long message to 239 characters and always ends it with a NUL, which the parent's
    // printf relies on.
    std::snprintf(report.problem, sizeof report.problem, "%s", problem.c_str());
    (void)!write(report_fd, &report, sizeof report);
    // exit, not _exit: under AddressSanitizer its leak check runs at exit.
    std::exit(0);
}

/// Runs k = 0, 1, ... until k is not reached; returns the number of failures seen.
int sweep(Case test_case, const fs::path& scratch, long& runs) {
    // The loop ends at the first k that the call does not reach, or at the first fault. A call
    // with five allocations gives six runs, the last of them an ordinary success that is checked
    // as well.
    for (long k = 0;; ++k) {
        const fs::path dir = scratch / (std::string(test_case.name) + "-" + std::to_string(k));
        fs::create_directories(dir);
        int ends[2];
        if (pipe(ends) != 0) return 1;
        // The child leaves through exit, which flushes stdio. Output still buffered at the fork
        // would be printed once by the child and again by the parent.
        std::fflush(nullptr);
        // Prepare and call run only in the child, on its own copy of the case's state. The
        // parent's copy stays as it was built, so the next k starts from the same point.
        const pid_t child = fork();
        if (child < 0) {
            std::printf("FAIL %s, allocation %ld failing: fork failed: %s\n", test_case.name, k, std::strerror(errno));
            close(ends[0]);
            close(ends[1]);
            return 1;
        }
        if (child == 0) {
            close(ends[0]);
            run_child(test_case, dir, k, ends[1]);
        }
        // While the parent held this end, a child that died without a report would leave the read
        // below waiting forever; with it closed, the read sees the end of the pipe.
        close(ends[1]);
        Report report{};
        const bool got = read(ends[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        close(ends[0]);
        int status = 0;
        waitpid(child, &status, 0);
        fs::remove_all(dir);
        ++runs;
        // The exit status counts even after a good report, because a sanitizer can still fail the
        // child while it exits.
        if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.problem[0] != 0) {
            std::printf("FAIL %s, allocation %ld failing: %s (wait status %d)\n", test_case.name, k,
                        got ? report.problem : "no report", status);
            return 1;
        }
        // Here k equals the number of allocations that the call made.
        if (report.reached == 0) {
            std::printf("  %-34s %3ld allocations, each failed in turn: every run as the header says\n",
                        test_case.name, k);
            return 0;
        }
    }
}

} // namespace

// Returns 2 when the sweep cannot be set up, 1 when some case failed and 0 when all held. Apart
// from binding the exports, the parent does not touch the library, so no child inherits a pool or
// a table from it.
int main() {
    ledger = find_ledger();
    if (ledger == nullptr) {
        std::fprintf(stderr, "no allocation ledger: run with the shim preloaded\n");
        return 2;
    }
    if (!bind_exports()) {
        std::fprintf(stderr, "cannot load the library: %s\n", dlerror());
        return 2;
    }
    char folder[] = "/tmp/vesk-alloc-sweep-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    const fs::path scratch = folder;
    const std::vector<Case> cases = {
        first_crc_case(),
        dedup_create_case(),
        batch_read_case(),
        create_dirs_case(),
        large_file_case(),
        write_case("batch_write_files, inline", 8, Pool::none),
        write_case("batch_write_files, pool starting", 24, Pool::cold),
        write_case("batch_write_files, pool running", 24, Pool::warm),
    };
    int failures = 0;
    long runs = 0;
    // A case stops at its first fault, but the remaining cases still run, so `failures` counts
    // cases and not runs.
    for (const Case& test_case : cases) failures += sweep(test_case, scratch, runs);
    fs::remove_all(scratch);
    std::printf("%ld runs, %d cases failed\n", runs, failures);
    return failures == 0 ? 0 : 1;
}
