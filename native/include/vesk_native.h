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
 * section's VirtualAddress as start offset.
 *
 *  data    the image's `length` bytes, changed in place; may be NULL when
 *          length < 64, as nothing is read then.
 *  length  number of bytes. Raw data past the end is cut at the end; a section
 *          table cut off by the end stops the walk at the first header that
 *          does not fit whole.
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

/* ---- Batch writer --------------------------------------------------------- */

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
 *  paths             `count` NUL-terminated paths, one per file. Read only.
 *  sizes             bytes of each file. A file of size 0 with expected CRC-32 0
 *                    becomes an empty file.
 *  offsets           where each file's bytes begin in `buffer`. The caller
 *                    guarantees that every slice lies inside the buffer.
 *                    Unfiltered slices may overlap or coincide; a filtered
 *                    slice belongs to one file and overlaps no other slice.
 *  expected_crcs     the CRC-32 each file's bytes must have once unfiltered.
 *  filter_flags      nonzero: undo the PE-aware filter on that file's slice
 *                    first. May be NULL: no file is filtered.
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
 */
VESK_API int32_t batch_write_files(const vesk_path_char* const* paths, const uint32_t* sizes,
                                   const uint64_t* offsets, const uint32_t* expected_crcs,
                                   const uint8_t* filter_flags, uint32_t count, uint8_t* buffer,
                                   int32_t* out_failed_index, uint32_t* out_actual_crc) VESK_NOEXCEPT;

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
