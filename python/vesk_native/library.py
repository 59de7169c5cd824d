"""Library: the loaded vesk_native and a checked Python method per export; ``load``."""

from __future__ import annotations

import ctypes
import errno
import os
import stat
import threading
from contextlib import ExitStack
from pathlib import Path
from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

from ._convert import (I32_MAX, I32_MIN, U32_MAX, U64_MAX, IntArray, PathArg, PathArray,
                       ReadableBuffer, SinglePath, WritableBuffer, check_range, flags_array,
                       path_text, readable_buffer, writable_buffer)
from .dedup import DedupTable
from .errors import BatchTooSmallError, FileError, MissingExportError, VeskError
from .loader import PROTOTYPES, bind_exports, candidate_paths, open_library
from .names import native_path
from .results import (STORED_STATUSES, LargeFileResult, ReadBatchResult, ReadFileResult, ReadStatus,
                      WriteBatchResult, WriteResult)


def _check_large_file(path: PathArg, size: int) -> None:
    """Raises FileError for a file that cannot be opened, is not a regular file or has another size."""
    native = native_path(path_text(path))
    try:
        descriptor = os.open(native, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    except OSError as error:
        raise FileError(path, error.strerror or str(error), error.errno) from None
    try:
        info = os.fstat(descriptor)
    finally:
        os.close(descriptor)
    if not stat.S_ISREG(info.st_mode):
        raise FileError(path, "is not a regular file", errno.EISDIR if stat.S_ISDIR(info.st_mode) else None)
    if info.st_size != size:
        raise FileError(path, f"has {info.st_size} bytes, not {size}")


class Library:
    """The shared library, loaded once, with every export's prototype declared.

    Obtain one with ``vesk_native.load()``. Every method checks its arguments
    and raises before the call whatever would let the library read or write
    memory it was not given. ctypes releases the GIL for the length of each
    call, so calls from several threads run at the same time (on a DedupTable,
    one thread at a time).
    """

    def __init__(self, cdll: ctypes.CDLL, path: Path) -> None:
        self.path = path
        self._cdll = cdll
        self._exports = bind_exports(cdll)

    def __repr__(self) -> str:
        return f"<vesk_native.Library {str(self.path)!r}>"

    @property
    def missing_exports(self) -> Tuple[str, ...]:
        """Names of the exports that this library file does not have."""
        return tuple(name for name, fn in self._exports.items() if fn is None)

    def has_export(self, name: str) -> bool:
        if name not in PROTOTYPES:
            raise KeyError(f"{name} is not an export of vesk_native")
        return self._exports[name] is not None

    def _function(self, name: str) -> Any:
        function = self._exports[name]
        if function is None:
            raise MissingExportError(name, self.path)
        return function

    # ---- CRC-32 ---------------------------------------------------------

    def fast_crc32(self, data: ReadableBuffer, crc: int = 0) -> int:
        """The standard CRC-32 (as zlib.crc32) of `data`, continued from `crc`.

        `data` is any bytes-like object, read in place: nothing is copied.
        """
        function = self._function("fast_crc32")
        start = check_range(crc, 0, U32_MAX, "crc")
        with readable_buffer(data, "data") as (pointer, length):
            return int(function(pointer, length, start))

    # ---- Reversible filters (in place) ----------------------------------

    def bcj_x86_forward(self, data: WritableBuffer, start_offset: int = 0) -> None:
        """Encodes x86 E8/E9 branch targets in `data`, in place; `start_offset`
        is the position of data[0] in the image."""
        self._filter("bcj_x86_forward", data, check_range(start_offset, 0, U32_MAX, "start_offset"))

    def bcj_x86_reverse(self, data: WritableBuffer, start_offset: int = 0) -> None:
        """Undoes bcj_x86_forward with the same `start_offset`, in place."""
        self._filter("bcj_x86_reverse", data, check_range(start_offset, 0, U32_MAX, "start_offset"))

    def native_pe_bcj(self, data: WritableBuffer, encode: bool) -> bool:
        """Runs the x86 branch filter over the code sections of the PE image in
        `data`, in place; True when at least one section was converted. A result
        of False means that no byte changed."""
        function = self._function("native_pe_bcj")
        pointer, length = writable_buffer(data, "data")
        return bool(function(pointer, length, 1 if encode else 0))

    def delta_forward(self, data: WritableBuffer, distance: int) -> None:
        """Replaces each byte from `distance` on by its difference to the byte
        `distance` before it, in place (the delta filter's encoder)."""
        self._filter("delta_forward", data, check_range(distance, 0, U32_MAX, "distance"))

    def delta_reverse(self, data: WritableBuffer, distance: int) -> None:
        """Undoes delta_forward with the same `distance`, in place."""
        self._filter("delta_reverse", data, check_range(distance, 0, U32_MAX, "distance"))

    def _filter(self, name: str, data: WritableBuffer, argument: int) -> None:
        function = self._function(name)
        pointer, length = writable_buffer(data, "data")
        function(pointer, length, argument)

    # ---- Duplicate detection -------------------------------------------

    def dedup_table(self, capacity: int = 0) -> DedupTable:
        """A new, empty DedupTable; use it as a context manager."""
        return DedupTable(self._function("dedup_create"), self._function("dedup_destroy"), capacity,
                          owner=self)

    def check_large_file_dedup(self, path: PathArg, size: int, file_id: int,
                               table: Optional[DedupTable]) -> LargeFileResult:
        """Streams one file, fingerprints it and looks it up in `table`,
        registering it under `file_id` when its contents are new.

        `size` is the length the file must have. The file is first looked at
        with the system's own calls: one that cannot be opened, is not a
        regular file or has another length raises FileError (the built-in
        subclass for its errno, FileNotFoundError for ENOENT ...), so that
        ``duplicate=False`` always means new contents. Without a table the
        library looks nothing up and gives ``LargeFileResult(False, 0, -1)``.
        """
        function = self._function("check_large_file_dedup")
        expected = check_range(size, 0, U64_MAX, "size")
        identifier = check_range(file_id, I32_MIN, I32_MAX, "file_id")
        argument = SinglePath(path)
        out_crc = ctypes.c_uint32()
        out_duplicate_of = ctypes.c_int32()
        with ExitStack() as stack:
            handle = None if table is None else stack.enter_context(table.borrow(self))
            if table is not None:
                _check_large_file(path, expected)
            found = function(argument.argument, expected, identifier, handle,
                             ctypes.byref(out_crc), ctypes.byref(out_duplicate_of))
        return LargeFileResult(bool(found), out_crc.value, out_duplicate_of.value)

    # ---- Directories ----------------------------------------------------

    def create_dirs(self, paths: Sequence[Optional[PathArg]]) -> int:
        """Creates each directory with its missing parents (batch_create_dirs).

        None entries are skipped. Returns the number of non-None paths handled;
        failures are not reported (a later write into the folder shows them).
        """
        function = self._function("batch_create_dirs")
        array = PathArray(paths)
        check_range(array.count, 0, U32_MAX, "the number of paths")
        return int(function(array.pointer, array.count))

    # ---- Batches --------------------------------------------------------

    def read_batch(self, paths: Sequence[PathArg], sizes: Sequence[int], buffer: WritableBuffer, *,
                   file_ids: Optional[Sequence[int]] = None,
                   dedup_flags: Optional[Iterable[Any]] = None,
                   filter_flags: Optional[Iterable[Any]] = None,
                   table: Optional[DedupTable] = None,
                   capacity: Optional[int] = None) -> ReadBatchResult:
        """Reads a batch of files into `buffer` and packs it (batch_read_files).

        Files are laid out in order while their sizes add up to at most
        `capacity` (default: the whole buffer); each laid-out file is read,
        fingerprinted, looked up in `table` if its dedup flag is set, and, unless
        it is a duplicate or unreadable, packed at the start of the buffer and
        passed through the PE-aware filter if its filter flag is set.
        `file_ids` default to the indices. Returns the packed length and one
        result per laid-out file; the caller goes on with the files from
        ``laid_out`` on. Raises BatchTooSmallError when the first file does not
        fit, as no call could then ever make progress.
        """
        function = self._function("batch_read_files")
        count = len(paths)
        ids = list(range(count)) if file_ids is None else file_ids
        sizes_array = IntArray("u32", sizes, "sizes")
        ids_array = IntArray("i32", ids, "file_ids")
        dedup_array = flags_array(dedup_flags, "dedup_flags")
        filter_array = flags_array(filter_flags, "filter_flags")
        _check_lengths(count, sizes=sizes_array, file_ids=ids_array,
                       dedup_flags=dedup_array, filter_flags=filter_array)
        pointer, length = writable_buffer(buffer, "buffer")
        limit = length if capacity is None else check_range(capacity, 0, U64_MAX, "capacity")
        if limit > length:
            raise ValueError(f"capacity {limit} is larger than the buffer ({length} bytes)")
        check_range(count, 0, U32_MAX, "the number of files")
        laid_out = _laid_out_count(sizes_array.values, limit)
        if count > 0 and laid_out == 0:
            raise BatchTooSmallError(f"the first file, {path_text(paths[0])!r} of {sizes_array[0]} bytes, "
                                     f"does not fit into the capacity of {limit} bytes")
        path_array = PathArray(paths)
        out_crcs = IntArray.zeros("u32", count)
        out_duplicate_of = IntArray.zeros("i32", count, -1)
        out_status = IntArray.zeros("u8", count)
        with ExitStack() as stack:
            handle = None if table is None else stack.enter_context(table.borrow(self))
            packed = int(function(path_array.pointer, sizes_array.pointer, ids_array.pointer,
                                  _pointer_or_none(dedup_array), _pointer_or_none(filter_array),
                                  count, handle, pointer, limit,
                                  out_crcs.pointer, out_duplicate_of.pointer, out_status.pointer))
        files, accounted = _read_results(laid_out, sizes_array.values, out_status, out_crcs,
                                         out_duplicate_of)
        if accounted != packed:
            raise VeskError(f"batch_read_files packed {packed} bytes, but the files it "
                            f"reports as stored hold {accounted}")
        return ReadBatchResult(packed, files)

    def write_batch(self, paths: Sequence[PathArg], sizes: Sequence[int],
                    offsets: Sequence[int], expected_crcs: Sequence[int], buffer: ReadableBuffer, *,
                    filter_flags: Optional[Iterable[Any]] = None) -> WriteBatchResult:
        """Writes each file from its slice of `buffer` (batch_write_files).

        A slice with its filter flag set is decoded in place first; every file
        is verified against its expected CRC-32 before it is created. Folders are
        not created. The first failure stops the batch and is reported with the
        file's index (and, for a CRC mismatch, the CRC-32 found).
        """
        function = self._function("batch_write_files")
        count = len(paths)
        sizes_array = IntArray("u32", sizes, "sizes")
        offsets_array = IntArray("u64", offsets, "offsets")
        crcs_array = IntArray("u32", expected_crcs, "expected_crcs")
        filter_array = flags_array(filter_flags, "filter_flags")
        _check_lengths(count, sizes=sizes_array, offsets=offsets_array,
                       expected_crcs=crcs_array, filter_flags=filter_array)
        check_range(count, 0, U32_MAX, "the number of files")
        decodes = filter_array is not None and any(filter_array.values)
        with ExitStack() as stack:
            if decodes:
                pointer, length = writable_buffer(buffer, "buffer")  # type: ignore[arg-type]
            else:
                pointer, length = stack.enter_context(readable_buffer(buffer, "buffer"))
            _check_slices(sizes_array.values, offsets_array.values,
                          filter_array.values if filter_array is not None else None, length)
            path_array = PathArray(paths)
            failed_index = ctypes.c_int32()
            actual_crc = ctypes.c_uint32()
            code = int(function(path_array.pointer, sizes_array.pointer, offsets_array.pointer,
                                crcs_array.pointer, _pointer_or_none(filter_array), count, pointer,
                                ctypes.byref(failed_index), ctypes.byref(actual_crc)))
        try:
            result = WriteResult(code)
        except ValueError:
            raise VeskError(f"batch_write_files returned {code}, which is no write result") from None
        return WriteBatchResult(result, failed_index.value, actual_crc.value)


def load(path: Union[None, str, "os.PathLike[str]"] = None) -> Library:
    """Loads vesk_native and declares the prototypes of its exports.

    `path` is the library file or the folder that holds it; without it the
    places of ``default_search_paths()`` are tried in order. Raises
    LibraryLoadError, naming every path tried and why it failed.
    """
    cdll, found = open_library(candidate_paths(path))
    return Library(cdll, found)


_shared: Optional[Library] = None
_shared_lock = threading.Lock()


def library_or_shared(library: Optional[Library]) -> Library:
    """`library`, or when it is None the one ``load()`` finds, loaded once per process."""
    global _shared
    if library is not None:
        return library
    with _shared_lock:
        if _shared is None:
            _shared = load()
        return _shared


def _pointer_or_none(array: Optional[IntArray]) -> Any:
    return None if array is None else array.pointer


def _check_lengths(count: int, **arrays: Optional[IntArray]) -> None:
    """Every array of a batch must have one entry per path."""
    wrong = {name: len(a) for name, a in arrays.items() if a is not None and len(a) != count}
    if wrong:
        listed = ", ".join(f"{name} has {n}" for name, n in wrong.items())
        raise ValueError(f"the batch arrays differ in length: {count} paths, but {listed}")


def _laid_out_count(sizes: Sequence[int], capacity: int) -> int:
    """How many leading files fit into `capacity`, by the library's layout rule."""
    total = 0
    for index, size in enumerate(sizes):
        if total + size > capacity:
            return index
        total += size
    return len(sizes)


_STATUS_OF = {int(status): status for status in ReadStatus}


def _read_results(laid_out: int, sizes: Sequence[int], status: IntArray, crcs: IntArray,
                  duplicate_of: IntArray) -> Tuple[Tuple[ReadFileResult, ...], int]:
    """One result per laid-out file, and the bytes that the stored ones hold."""
    results: List[ReadFileResult] = []
    offset = 0
    states, checksums, firsts = status.values, crcs.values, duplicate_of.values
    for i in range(laid_out):
        try:
            state = _STATUS_OF[states[i]]
        except KeyError:
            raise VeskError(f"batch_read_files gave file {i} the status {states[i]}, "
                            f"which is no read status") from None
        place: Optional[int] = None
        if state in STORED_STATUSES:
            place = offset
            offset += sizes[i]
        results.append(ReadFileResult(state, checksums[i], firsts[i], place))
    return tuple(results), offset


def _check_slices(sizes: Sequence[int], offsets: Sequence[int],
                  filters: Optional[Sequence[int]], length: int) -> None:
    """Every slice must lie inside the buffer, and a slice that is decoded in
    place may overlap no other file's slice (the library decodes files of one
    batch on several threads at once)."""
    spans = []
    for i, (size, offset) in enumerate(zip(sizes, offsets)):
        if offset + size > length:
            raise ValueError(f"file {i}: offset {offset} + size {size} runs past the end of "
                             f"the buffer ({length} bytes)")
        if size:
            spans.append((offset, offset + size, bool(filters[i]) if filters else False, i))
    if not filters or not any(filters):
        return
    spans.sort()
    reach = 0              # the furthest end of any slice so far
    filtered_reach = 0     # the furthest end of a filtered slice so far
    filtered_owner = -1
    reach_owner = -1
    for start, end, filtered, index in spans:
        if filtered and start < reach:
            raise ValueError(f"file {index}'s slice is decoded in place but overlaps the "
                             f"slice of file {reach_owner}")
        if start < filtered_reach:
            raise ValueError(f"file {filtered_owner}'s slice is decoded in place but overlaps "
                             f"the slice of file {index}")
        if end > reach:
            reach, reach_owner = end, index
        if filtered and end > filtered_reach:
            filtered_reach, filtered_owner = end, index
