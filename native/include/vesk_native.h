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
 *  - When memory runs out, each function gives the result its own text names
 *    ("If memory runs out" below), frees what it took and closes every file it
 *    opened. A path is converted for the system on POSIX systems, which takes
 *    memory per path; a conversion that cannot get it fails that path alone,
 *    as a path that cannot be opened fails. Worker threads that cannot be
 *    started leave the work to those that could, or to the calling thread.
 *  - A process forked without exec (on POSIX systems) may call every function
 *    at once in the child, whatever the parent's threads were doing at the
 *    fork; the child holds none of the files the parent had open.
 */
#ifndef VESK_NATIVE_H
#define VESK_NATIVE_H

#include <stddef.h>
#include <stdint.h>

/* The library's version: MAJOR.MINOR.PATCH, as the project's build states it. */
#define VESK_NATIVE_VERSION_MAJOR 0
#define VESK_NATIVE_VERSION_MINOR 1
#define VESK_NATIVE_VERSION_PATCH 0
#define VESK_NATIVE_VERSION_STRING "0.1.0"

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

/* ---- CRC-32 ------------------------------------------------------------ */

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

/* ---- Reversible filters ------------------------------------------------ */

/*
 * Each filter rewrites a caller's buffer in place before compression
 * (`_forward`, or `encode` nonzero) and restores it after decompression
 * (`_reverse`, or `encode` 0) when called on the same bytes with the same length
 * and the same start_offset or distance. None allocates, keeps state or reports
 * an error, and none reads or writes a byte outside the `length` bytes at `data`.
 * All are reentrant: calls on buffers that do not overlap may run on any threads
 * at the same time.
 */

/*
 * bcj_x86_forward -- the x86 branch filter, encode direction: the 32-bit
 * displacement after every CALL (0xE8) and JMP (0xE9) opcode byte becomes the
 * absolute target, displacement + start_offset + position + 5 (modulo 2^32).
 *
 *  data          `length` bytes, changed in place; may be NULL when length < 5,
 *                as nothing is read then.
 *  length        number of bytes. An opcode among the last four stays as it is.
 *  start_offset  position of data[0] in the image; positions count modulo 2^32.
 *
 * The bytes after a converted opcode are never taken as opcodes themselves.
 * The result depends on where a stream is cut: a stream filtered in pieces is
 * restored only by the same pieces with the same offsets.
 */
VESK_API void bcj_x86_forward(uint8_t* data, uint64_t length, uint32_t start_offset) VESK_NOEXCEPT;

/*
 * bcj_x86_reverse -- the x86 branch filter, decode direction: undoes
 * bcj_x86_forward with the same length and start_offset, for every input.
 * Parameters as for bcj_x86_forward.
 */
VESK_API void bcj_x86_reverse(uint8_t* data, uint64_t length, uint32_t start_offset) VESK_NOEXCEPT;

/*
 * native_pe_bcj -- the PE-aware branch filter: applies the x86 branch
 * conversion only to the raw data of a Windows PE image's code sections (those
 * with IMAGE_SCN_MEM_EXECUTE, or named ".text..." or "CODE..."), each with its
 * section's VirtualAddress as start offset. Only the section table and the
 * headers that lead to it are read, so images of every machine type are
 * filtered alike. batch_read_files and batch_write_files use this same routine.
 *
 *  data    the image's `length` bytes, changed in place; may be NULL when
 *          length < 64, as nothing is read then.
 *  length  number of bytes. Raw data past the end is cut at the end; a section
 *          whose raw data begin at or past the end, or are shorter than 5
 *          bytes, is passed over; a section table cut off by the end stops the
 *          walk at the first header that does not fit whole.
 *  encode  nonzero encodes, 0 decodes.
 *
 * Returns 1 when at least one section was converted (whether or not its bytes
 * held a branch), else 0; with 0 no byte changed. The filter converts nothing
 * and returns 0 for a buffer that is no PE image, and also for an image that
 * it could not give back: one in which a header field that the filter reads
 * lies inside a displacement that it would rewrite, in which the raw data of
 * two code sections overlap without being exactly the same bytes, or that has
 * more than 96 code sections to convert. Both directions apply that rule to
 * the same header bytes, so decoding an image that encoding converted restores
 * it, and decoding bytes on which encoding returned 0 changes nothing.
 */
VESK_API int32_t native_pe_bcj(uint8_t* data, uint64_t length, int32_t encode) VESK_NOEXCEPT;

/*
 * delta_forward -- the delta filter, encode direction: each byte from position
 * `distance` on becomes its difference from the byte `distance` places
 * earlier, modulo 256. The first `distance` bytes stay as they are.
 *
 *  data      `length` bytes, changed in place; may be NULL when distance is 0
 *            or length <= distance, as nothing is read then.
 *  length    number of bytes.
 *  distance  how far back the subtracted byte lies; 0 leaves the buffer as it is.
 */
VESK_API void delta_forward(uint8_t* data, uint64_t length, uint32_t distance) VESK_NOEXCEPT;

/*
 * delta_reverse -- the delta filter, decode direction: undoes delta_forward
 * with the same length and distance, for every input. Parameters as for
 * delta_forward.
 */
VESK_API void delta_reverse(uint8_t* data, uint64_t length, uint32_t distance) VESK_NOEXCEPT;

/* ---- Duplicate detection ----------------------------------------------- */

/*
 * DedupTable -- an index of content fingerprints (size, CRC-32 and a 128-bit
 * hash of a file's bytes, keyed with the table's own secret) that remembers
 * which file first showed each one.
 * Opaque: made by dedup_create, freed by dedup_destroy, and handed to
 * batch_read_files and check_large_file_dedup for as long as the caller keeps it.
 * It has a fixed number of slots and never grows; once the slots on a
 * fingerprint's probe path are all taken, new fingerprints there are reported as
 * unique and not stored, while stored ones are still found. A table has no lock:
 * use each one from one thread at a time. Different tables are independent.
 */
typedef struct DedupTable DedupTable;

/*
 * dedup_create -- makes a new, empty DedupTable.
 *
 *  capacity  requested number of slots. Below 1024 (0 included) the table gets
 *            65536 slots; otherwise `capacity` rounded up to a power of two
 *            (1500 gives 2048), at most 2^31.
 *
 * Draws the table's 128-bit key for the keyed hash from the operating system's
 * random source (rand_s on Windows, getrandom elsewhere). The key never leaves
 * the table, so files can only be taken for one another by equal contents, not
 * by contents crafted to collide; the same file therefore lands in different
 * slots of different tables.
 *
 * Returns the table, owned by the caller until it passes it to dedup_destroy;
 * NULL when the memory cannot be had, the random source fails, or the
 * capacity is above 2^31. Each slot takes 40 bytes. Thread-safe.
 *
 * If memory runs out: NULL, with nothing kept.
 */
VESK_API DedupTable* dedup_create(uint32_t capacity) VESK_NOEXCEPT;

/*
 * dedup_destroy -- frees a table and everything it holds.
 *
 *  table  a table from dedup_create, or NULL (nothing is done). The pointer is
 *         invalid afterwards.
 *
 * Must not overlap any other call that uses the same table.
 */
VESK_API void dedup_destroy(DedupTable* table) VESK_NOEXCEPT;

/*
 * check_large_file_dedup -- streams one file through a 1 MiB buffer of its own,
 * fingerprints it, and tells whether the table already holds a file with the
 * same contents; if not, registers the file there under `file_id`.
 *
 *  path              NUL-terminated UTF-16 path. The file is opened for reading
 *                    while others may read, write and delete it, so a file that
 *                    is being written with sharing can be read; one held without
 *                    sharing cannot.
 *  size              the length the file is expected to have, in bytes. A file of
 *                    another length fails, except that a longer file whose first
 *                    `size` bytes fill whole 1 MiB reads is taken as those bytes.
 *  file_id           the caller's id for this file, stored if its contents are new.
 *  table             the table to look in and register with, or NULL.
 *  out_crc           written on every call: the file's CRC-32 once the file has
 *                    been read whole, else 0. Must not be NULL. 0 is also the
 *                    real CRC-32 of some contents, so it does not by itself
 *                    tell that the read failed.
 *  out_duplicate_of  written on every call: the id of the earlier file with the
 *                    same contents, else -1. Must not be NULL.
 *
 * Returns 1 when the table held the contents under an id of 0 or more, else 0.
 * 0 covers alike: new contents (now registered), a full table, contents stored
 * under a negative id, a NULL table, a size of 0, a file that cannot be opened
 * or read, a length other than `size`, and exhausted memory; after a failure
 * *out_crc is 0. The file is closed before the call returns. Must not overlap
 * another call that uses the same table; calls on different tables may run at
 * the same time.
 *
 * If memory runs out (for the path or the buffer): 0, *out_crc 0 and
 * *out_duplicate_of -1, as for a file that cannot be read; nothing registered.
 */
VESK_API int32_t check_large_file_dedup(const vesk_path_char* path, uint64_t size, int32_t file_id,
                                        DedupTable* table, uint32_t* out_crc,
                                        int32_t* out_duplicate_of) VESK_NOEXCEPT;

/* ---- Directory creation ------------------------------------------------ */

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
 *
 * If memory runs out: the same count; a path (or a prefix of it) whose
 * conversion cannot be had is a failed attempt like any other, so some of the
 * directories may be missing. No directory outside the paths' prefixes is made.
 */
VESK_API uint32_t batch_create_dirs(const vesk_path_char* const* paths, uint32_t count) VESK_NOEXCEPT;

/* ---- Batch reading ----------------------------------------------------- */

/*
 * batch_read_files -- reads a batch of files into one buffer and packs them:
 * the bytes of every file to be stored end up back to back at the start of
 * `buffer`, in batch order; duplicates of files registered earlier in `table`
 * and files that cannot be read whole are left out; PE images are passed
 * through the PE-aware branch filter on request.
 *
 * The batch is first laid out in `buffer` in index order: the longest prefix of
 * the batch whose sizes add up to no more than `capacity`. Only those files are
 * read; the first file that does not fit ends the batch. Each file is read
 * straight into its place and its CRC-32 taken (with its fingerprint, in the
 * same pass, when it is to be looked up), then looked up (and registered) in
 * `table` if asked, moved down into the packed region and filtered if asked.
 *
 *  paths             `count` NUL-terminated UTF-16 paths. Opened (for reading,
 *                    sharing read, write and delete with others) only for a
 *                    laid-out file of nonzero size.
 *  sizes             `count` file sizes. Exactly this many bytes are read; a
 *                    longer file gives its first `sizes[i]` bytes, a shorter one
 *                    is not stored.
 *  file_ids          `count` ids; a file that the table registers is stored
 *                    under its id, which later duplicates report. Read only for
 *                    files that are looked up.
 *  dedup_flags       `count` flags or NULL: nonzero looks the file up in `table`.
 *  filter_flags      `count` flags or NULL: nonzero passes the file's packed
 *                    bytes through the PE-aware filter (as native_pe_bcj(.., 1)).
 *  count             number of files.
 *  table             the DedupTable to look up and register in, or NULL (no
 *                    lookups). Must not be in use by another call.
 *  buffer            at least `capacity` writable bytes. On return it begins
 *                    with the packed bytes; past them, up to the laid-out total,
 *                    its contents are undefined; past the laid-out total it is
 *                    never written.
 *  capacity          how many bytes of `buffer` may be used.
 *  out_crcs          `count` entries: the CRC-32 of each file as read, before any
 *                    filtering (0 for a zero-size or unread file).
 *  out_duplicate_of  `count` entries: for FILE_DUPLICATE the id of the earlier
 *                    file, otherwise -1.
 *  out_status        `count` entries: FILE_NOT_READ, FILE_STORED,
 *                    FILE_STORED_FILTERED or FILE_DUPLICATE. Zero-size files are
 *                    FILE_STORED without being opened.
 *
 * The out-entries of the laid-out files are written, and those of the first
 * file that did not fit (FILE_NOT_READ); entries after it are left as they
 * were. The laid-out files are the longest prefix whose sizes add up to no
 * more than `capacity`, so the caller can tell them by the same sum.
 *
 * Returns the number of packed bytes: the sum of the sizes of the files stored
 * (FILE_STORED or FILE_STORED_FILTERED). Returns 0 and writes nothing when
 * count is 0 or scratch memory (25 bytes per file; 9 without lookups) cannot
 * be had. Runs on the calling thread.
 *
 * If memory runs out: for the scratch arrays, 0 with nothing written; for one
 * file's path, that file alone is FILE_NOT_READ (out_crcs 0, out_duplicate_of
 * -1, not registered) and every other file is read, looked up and packed as
 * without it.
 */
VESK_API uint64_t batch_read_files(const vesk_path_char* const* paths, const uint32_t* sizes,
                                   const int32_t* file_ids, const uint8_t* dedup_flags,
                                   const uint8_t* filter_flags, uint32_t count, DedupTable* table,
                                   uint8_t* buffer, uint64_t capacity, uint32_t* out_crcs,
                                   int32_t* out_duplicate_of, uint8_t* out_status) VESK_NOEXCEPT;

/* ---- Batch writing ----------------------------------------------------- */

/*
 * batch_write_files -- verifies and writes a batch of extracted files whose
 * bytes lie in one buffer.
 *
 * For each file i the PE-aware branch filter is undone in place where
 * filter_flags[i] asks for it (as native_pe_bcj with encode 0), the CRC-32 of
 * the bytes is computed, and only when it equals expected_crcs[i] is the file
 * created, replacing any file of that name, and written. A file that fails
 * verification is never opened, so whatever stands at its path stays as it is.
 * No folder is created (see batch_create_dirs).
 *
 *  paths             `count` NUL-terminated UTF-16 paths. Read only.
 *  sizes             `count` file sizes in bytes. A file of size 0 with expected
 *                    CRC-32 0 becomes an empty file.
 *  offsets           `count` offsets: where each file's bytes begin in `buffer`.
 *                    The caller guarantees that every slice lies inside the
 *                    buffer. Unfiltered slices may overlap or coincide; a
 *                    filtered slice belongs to one file and overlaps no other.
 *  expected_crcs     `count` CRC-32 values that the files' bytes must have once
 *                    unfiltered.
 *  filter_flags      `count` flags or NULL: nonzero undoes the PE-aware filter
 *                    on that file's slice first. NULL: no file is filtered.
 *  count             number of files. With 0 nothing but the out-values is
 *                    touched.
 *  buffer            every file's bytes. Filtered slices are decoded in place:
 *                    each slice that was reached holds its decoded bytes
 *                    afterwards, whether it verified or not.
 *  out_failed_index  may be NULL. Set to -1 at the start of every call; on a
 *                    failure, the index of the file whose failure is reported
 *                    (read it as unsigned 32-bit in batches of more than 2^31
 *                    files: -1 is never an index).
 *  out_actual_crc    may be NULL. Set to 0 at the start of every call; on
 *                    WRITE_CRC_MISMATCH, the CRC-32 the failing file's bytes have.
 *
 * Returns WRITE_OK, WRITE_CRC_MISMATCH, WRITE_OPEN_FAILED or WRITE_IO_FAILED.
 * The first failure stops the batch and is the only one reported. Batches of
 * fewer than 16 files run on the calling thread and stop at the first failing
 * file in index order: every file before it is written, none after it is
 * touched. Larger batches are handed to the worker pool as four runs (to the
 * calling thread if the pool cannot take them), and the call returns when all
 * of them have ended; there, files after the reported one may have been written,
 * and another may have failed unreported. Files written completely stay, also
 * when the call fails; a file whose write failed keeps the bytes that reached it.
 * May be called from any thread; concurrent calls must not share slices.
 *
 * If memory runs out: for one file's path, that file is a WRITE_OPEN_FAILED
 * (never opened, so what stands at its path stays), with the rules above for
 * the files before and after it; worker threads that cannot be started change
 * nothing in the result.
 */
VESK_API int32_t batch_write_files(const vesk_path_char* const* paths, const uint32_t* sizes,
                                   const uint64_t* offsets, const uint32_t* expected_crcs,
                                   const uint8_t* filter_flags, uint32_t count, uint8_t* buffer,
                                   int32_t* out_failed_index, uint32_t* out_actual_crc) VESK_NOEXCEPT;

#if defined(__cplusplus)
} /* extern "C" */
#endif

#endif /* VESK_NATIVE_H */
