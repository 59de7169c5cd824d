// The operating-system services the library needs, in its own words.
//
// One header, two backends (win32*.cpp, posix*.cpp); the build compiles both and
// each file is wrapped whole in its #if. Nothing here names a Windows or POSIX type: a handle
// is kept as an integer-sized value and translated only inside the backend.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk_native.h"

namespace vesk::platform {

using path_char = vesk_path_char;

/// How a file is opened for reading; both share read, write and delete with
/// other handles and hint sequential access.
enum class ReadAccess {
    data_only, // the batch reader: read the data, nothing else
    generic,   // the large-file path: generic read access
};

/// An open file; closes itself. Move-only.
class File {
public:
    File() noexcept = default;
    explicit File(std::intptr_t raw) noexcept : raw_(raw) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : raw_(other.raw_) { other.raw_ = invalid; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            raw_ = other.raw_;
            other.raw_ = invalid;
        }
        return *this;
    }
    ~File() { close(); }

    bool is_open() const noexcept { return raw_ != invalid; }
    std::intptr_t raw() const noexcept { return raw_; }
    void close() noexcept;

    static constexpr std::intptr_t invalid = -1;

private:
    std::intptr_t raw_ = invalid;
};

/// Opens an existing file for reading, letting other handles read, write,
/// rename and delete it. Not open on any failure, an invalid UTF-16 path included.
File open_for_read(const path_char* path, ReadAccess access) noexcept;

/// Creates a file, or truncates an existing one, for writing; grants no sharing
/// while open. Fails, leaving the file as it was, when another handle holds it.
File create_for_write(const path_char* path) noexcept;

/// Outcome of one read or write call.
struct IoResult {
    bool ok;             // false: the call failed
    std::uint32_t count; // bytes moved; 0 with ok means end of file for a read
};

/// Reads at most `size` bytes; a short count is no failure.
IoResult read_some(File& file, void* into, std::uint32_t size) noexcept;

/// Writes at most `size` bytes; a short count is no failure.
IoResult write_some(File& file, const void* from, std::uint32_t size) noexcept;

enum class MkdirResult {
    created,
    path_not_found, // a parent directory is missing
    failed,         // anything else: it exists, access denied, invalid name, ...
};

/// Creates one directory with default security.
MkdirResult create_directory(const path_char* path) noexcept;

/// The shape of a work callback: instance and work are opaque and may be null.
using WorkCallback = void (*)(void* instance, void* context, void* work);

/// Runs `callback(context)` `runs` times on the process's worker pool and waits
/// until every run has ended. Returns false, having run nothing, when the pool
/// cannot take the work; the caller then does the work itself.
bool run_on_pool(WorkCallback callback, void* context, unsigned runs) noexcept;

/// The state of one run_once; zero bytes mean "not run yet", so a flag at
/// namespace scope is ready before any code runs.
struct OnceFlag {
    alignas(void*) unsigned char state[sizeof(void*)] = {};
};

/// Runs `init` once per process; a caller that arrives while it runs waits
/// until it has ended. Keeps no thread-local state, which a library loaded with
/// dlopen would have to allocate for each thread. On POSIX, a child forked while
/// another thread was inside `init` runs it again itself.
void run_once(OnceFlag& flag, void (*init)()) noexcept;

/// Fills `size` bytes at `into` from the system's cryptographic random source.
/// False, with the bytes undefined, when the source cannot give them.
bool fill_random(void* into, std::size_t size) noexcept;

/// Test seams: let a test make the pool refuse work, every write fail, or the
/// random source fail or give fixed bytes (so that a table's key, and with it a
/// fuzzer's crash, is the same on every run), without a mock. The queries are
/// defined twice: as constants that say "off" in seams_off.cpp, which the
/// shipped library links, and over flags in test_seams.cpp, which only the
/// tests' static library holds, with the setters (VESK_NATIVE_STATIC). A further
/// seam is a query here, its constant there, and its flag and setter here.
namespace test_seams {
#if defined(VESK_NATIVE_STATIC)
void set_pool_refuses(bool refuses) noexcept;
void set_writes_fail(bool fail) noexcept;
void set_random_fails(bool fail) noexcept;
void set_random_fixed(bool fixed) noexcept;
#endif
bool pool_refuses() noexcept;
bool writes_fail() noexcept;
bool random_fails() noexcept;
/// With set_random_fixed on, fills `size` bytes with the same pattern on every
/// call and returns true; otherwise touches nothing and returns false.
bool fill_fixed_random(void* into, std::size_t size) noexcept;
} // namespace test_seams

} // namespace vesk::platform
