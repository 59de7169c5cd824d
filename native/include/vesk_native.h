/*
 * vesk_native.h -- the C interface of the VESK Archiver native library.
 *
 * The archiver's interface process loads vesk_native (vesk_native.dll on Windows,
 * libvesk_native.so elsewhere) and calls these functions by name for its
 * byte-heavy work: checksums, reversible filters, duplicate detection and the
 * batch reading and writing of files.
 *
 * Conventions shared by every function:
 *  - Every call is synchronous. The caller owns every path, array and buffer it
 *    passes; the library uses them only during the call and keeps no pointer to
 *    them afterwards.
 *  - No function throws, logs or keeps a last-error state. Results come back as
 *    the return value and through caller-supplied out-pointers; system error
 *    codes are never passed on.
 *  - Arrays that describe a batch are parallel: entry i of each belongs to file i,
 *    and each holds at least `count` entries.
 *  - A count or length of 0 is no error: the function returns its nothing-done
 *    value without reading the arrays or the buffer.
 *  - Paths are NUL-terminated UTF-16 strings of vesk_path_char.
 *  - Every function may be called from any thread. Calls that share neither a
 *    DedupTable nor overlapping buffers may run at the same time.
 */
#ifndef VESK_NATIVE_H
#define VESK_NATIVE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(VESK_NATIVE_BUILDING)
#    define VESK_API __declspec(dllexport)
#  elif defined(VESK_NATIVE_STATIC)
#    define VESK_API
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  if defined(VESK_NATIVE_BUILDING)
#    define VESK_API __attribute__((visibility("default")))
#  else
#    define VESK_API
#  endif
#endif

#if defined(__cplusplus)
#  define VESK_NOEXCEPT noexcept
#else
#  define VESK_NOEXCEPT
#endif

/* One UTF-16 code unit of a path: wchar_t on Windows, char16_t elsewhere. */
#if defined(_WIN32)
typedef wchar_t vesk_path_char;
#elif defined(__cplusplus)
typedef char16_t vesk_path_char;
#else
#  include <uchar.h>
typedef char16_t vesk_path_char;
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* Per-file statuses that batch_read_files writes to out_status. */
enum {
    FILE_NOT_READ = 0,        /* not opened, not read whole, or the first entry that did not fit */
    FILE_STORED = 1,          /* packed as read */
    FILE_STORED_FILTERED = 2, /* packed, and the PE-aware filter converted at least one section */
    FILE_DUPLICATE = 3        /* same contents as a file registered earlier; not packed */
};

/* Results of batch_write_files. */
enum {
    WRITE_OK = 0,            /* every file was verified and written */
    WRITE_CRC_MISMATCH = -2, /* a file's bytes did not match its CRC-32; it was not opened */
    WRITE_OPEN_FAILED = -3,  /* a file could not be created or opened for writing */
    WRITE_IO_FAILED = -4     /* a write failed, or fewer bytes than the file's size reached it */
};

/* ---- CRC-32 ------------------------------------------------------------- */

/*
 * fast_crc32 -- the standard CRC-32 (reflected polynomial 0xEDB88320, as zlib's
 * crc32), continued from an earlier value.
 *
 *  data    `length` readable bytes at any alignment; not read when length is 0.
 *  length  number of bytes.
 *  crc     CRC-32 of the bytes that come before `data`, or 0 to start.
 *
 * Returns the CRC-32 of the earlier bytes followed by these. A checksum over
 * several buffers is continued by passing each result as the next `crc`.
 * Thread-safe; the first call in a process builds the lookup tables (8 KiB).
 */
VESK_API uint32_t fast_crc32(const uint8_t* data, uint64_t length, uint32_t crc) VESK_NOEXCEPT;

/* ---- Directory creation -------------------------------------------------- */

/*
 * batch_create_dirs -- creates a list of directories, each together with any
 * parent directories that it lacks.
 *
 *  paths  array of `count` pointers to NUL-terminated paths; an entry may be
 *         NULL and is then skipped. Backslash and slash both separate levels.
 *         The strings are only read. Not read at all when count is 0.
 *  count  number of entries in `paths`.
 *
 * Each path costs one attempt to create it. Only when that attempt fails
 * because a parent is missing are the prefixes that end before a separator
 * created, shortest first (a separator among the first three units, such as
 * the one in "C:/" or "\\?\", is never a cut), followed by the whole path again.
 * Every failure is ignored and none is reported: a directory that exists
 * already, that is refused, or that cannot be made shows only when a later
 * write into it fails. Paths longer than 32,766 units, and paths whose working
 * copy cannot be allocated, get their first attempt only.
 *
 * Returns the number of non-NULL entries among the first `count`, whatever
 * became of them. Runs on the calling thread; calls that create overlapping
 * trees at the same time do no harm.
 */
VESK_API uint32_t batch_create_dirs(const vesk_path_char* const* paths, uint32_t count) VESK_NOEXCEPT;

#if defined(__cplusplus)
} /* extern "C" */
#endif

#endif /* VESK_NATIVE_H */
