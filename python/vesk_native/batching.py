"""pack and extract: the batching an archiver's interface needs, over the one-to-one calls.

``pack`` plans batches that fit a buffer, reads them with one DedupTable sized
for all the files, and yields each as a PackedBatch that owns its bytes; a file
larger than the buffer is streamed through check_large_file_dedup first and, if
its contents are new, read in a batch of its own. ``extract`` writes batches
back: it makes the folders, writes the stored files (undoing the PE filter and
checking every CRC-32), then each duplicate from its first copy's bytes.
"""

from __future__ import annotations

import errno
import os
import stat
from contextlib import ExitStack
from dataclasses import dataclass, field
from typing import (Callable, Dict, Iterable, Iterator, List, Literal, NamedTuple, Optional,
                    Sequence, Set, Tuple)

from ._convert import PathArg, ReadableBuffer, U32_MAX, WritableBuffer, check_range, path_text
from .dedup import DedupTable
from .errors import ExtractError, FileError, PackError
from .library import Library, library_or_shared
from .results import STORED_STATUSES, ReadStatus, WriteResult

#: The default buffer size of a batch.
BATCH_BYTES = 64 << 20
#: The most files in one batch: bounds the arrays of a call.
BATCH_FILES = 4096
#: The largest file the calls can take: their sizes are 32-bit.
LARGEST_FILE = U32_MAX

#: ``progress(files_done, bytes_done)``, called after each batch.
Progress = Callable[[int, int], None]
#: "raise": the first failing file raises its PackError or ExtractError.
#: "report": failures are collected, and every other file is still done.
ErrorMode = Literal["raise", "report"]

#: The most slots a table is given: dedup_create's largest.
TABLE_SLOTS_MAX = 1 << 31

_PE_SUFFIXES = (".exe", ".dll", ".sys")


def is_pe_name(path: PathArg) -> bool:
    """True for names ending in .exe, .dll or .sys (any case): the default filter choice."""
    return path_text(path)[-4:].lower() in _PE_SUFFIXES


class PackedFile(NamedTuple):
    """What packing made of one file."""

    file_id: int
    """The file's position in the paths given to ``pack``, and its id in the DedupTable."""
    path: PathArg
    size: int
    status: ReadStatus
    crc: int
    """CRC-32 of the file's bytes (before any filter); 0 when not read."""
    duplicate_of: int
    """For a duplicate, the index of the file whose bytes it shares; else -1."""
    offset: Optional[int]
    """Where a stored file's bytes begin in its batch's buffer; None otherwise."""
    error: Optional[PackError] = None
    """Why the file was not packed (only with errors="report")."""

    @property
    def stored(self) -> bool:
        return self.status in STORED_STATUSES

    @property
    def filtered(self) -> bool:
        return self.status == ReadStatus.FILE_STORED_FILTERED


class PackedBatch:
    """One packed batch: the stored files' bytes back to back at the start of
    `buffer`, and a PackedFile for every file that the batch accounts for.

    A batch read back from an archive is made the same way, from its bytes and
    its files. Extraction decodes filtered files in place, so afterwards the
    buffer holds their original bytes; the batch remembers which.
    """

    def __init__(self, buffer: ReadableBuffer, files: Sequence[PackedFile]) -> None:
        self.buffer = buffer
        self.files = tuple(files)
        self.packed = sum(f.size for f in self.files if f.stored)
        self._decoded: Set[int] = set()  # file ids of filtered files whose bytes are decoded

    @property
    def data(self) -> memoryview:
        """The packed bytes (a view of the buffer, no copy)."""
        return memoryview(self.buffer)[:self.packed]

    def still_filtered(self, file: PackedFile) -> bool:
        """True when the buffer still holds the filtered bytes of `file`."""
        return file.filtered and file.file_id not in self._decoded

    def mark_decoded(self, file_id: int) -> None:
        """Remembers that the slice of `file_id` now holds its original bytes."""
        self._decoded.add(file_id)

    def writable_buffer(self) -> WritableBuffer:
        """The buffer, copied once into memory of the batch's own if it is read-only,
        as filtered slices are decoded in place."""
        buffer = self.buffer
        if isinstance(buffer, bytes) or memoryview(buffer).readonly:
            copy = bytearray(buffer)
            self.buffer = copy
            return copy
        return buffer

    def __repr__(self) -> str:
        return f"<PackedBatch {len(self.files)} files, {self.packed} bytes packed>"


class ExtractReport(NamedTuple):
    """What ``extract`` did."""

    files: int
    """Files written and verified, duplicates included."""
    bytes: int
    failures: Tuple[ExtractError, ...]
    """With errors="report", each file that was not written; else empty."""

    @property
    def ok(self) -> bool:
        return not self.failures


# ---- pack ------------------------------------------------------------------

@dataclass
class _Step:
    large: bool = False
    members: List[int] = field(default_factory=list)  # indices of the files to read, in order
    bytes: int = 0
    refused: List[int] = field(default_factory=list)  # failed before any read; reported with this step


def _size_problem(path: PathArg, size: int) -> Optional[PackError]:
    if size > LARGEST_FILE:
        return PackError(path, f"is {size} bytes; files of 4 GiB or more are past the 32-bit sizes "
                               f"of the library's calls", errno.EFBIG)
    return None


def _file_sizes(paths: Sequence[PathArg], sizes: Optional[Sequence[int]]) -> Tuple[List[int], Dict[int, PackError]]:
    found: List[int] = []
    problems: Dict[int, PackError] = {}
    if sizes is not None and len(sizes) != len(paths):
        raise ValueError(f"{len(paths)} paths, but {len(sizes)} sizes")
    for i, path in enumerate(paths):
        if sizes is not None:
            size = check_range(sizes[i], 0, 2**63 - 1, f"sizes[{i}]")
        else:
            try:
                info = os.stat(path)
            except OSError as error:
                problems[i] = PackError(path, error.strerror or str(error), error.errno)
                found.append(0)
                continue
            if not stat.S_ISREG(info.st_mode):
                problems[i] = PackError(path, "is not a regular file", errno.EISDIR if stat.S_ISDIR(info.st_mode) else None)
                found.append(0)
                continue
            size = info.st_size
        problem = _size_problem(path, size)
        if problem is not None:
            problems[i] = problem
        found.append(size)
    return found, problems


def _plan(sizes: Sequence[int], refused: Dict[int, PackError], buffer_size: int) -> List[_Step]:
    """Runs of consecutive files that fit the buffer, and each larger file alone."""
    steps: List[_Step] = []
    run = _Step()
    for i, size in enumerate(sizes):
        if i in refused:
            run.refused.append(i)
            continue
        if size > buffer_size:
            if run.members or run.refused:
                steps.append(run)
            steps.append(_Step(large=True, members=[i], bytes=size))
            run = _Step()
            continue
        if len(run.members) == BATCH_FILES or run.bytes + size > buffer_size:
            steps.append(run)
            run = _Step()
        run.members.append(i)
        run.bytes += size
    if run.members or run.refused:
        steps.append(run)
    return steps


def table_slots(files: int) -> int:
    """Twice the files, as a power of two: short probes. Never below 1024, under
    which the library would pick its own default; at most its largest."""
    slots = 1024
    while slots < 2 * files and slots < TABLE_SLOTS_MAX:
        slots *= 2
    return slots


def _why_unreadable(path: PathArg, size: int) -> Tuple[str, Optional[int]]:
    """The library only says that a file was not read whole; ask the system why."""
    try:
        info = os.stat(path)
    except OSError as error:
        return error.strerror or str(error), error.errno
    if not stat.S_ISREG(info.st_mode):
        return "is not a regular file", None
    if info.st_size < size:
        return f"is {info.st_size} bytes, shorter than the {size} it was listed with", None
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        return error.strerror or str(error), error.errno
    return "could not be read whole (held without sharing, or changed while it was read)", None


def pack(paths: Sequence[PathArg], *, sizes: Optional[Sequence[int]] = None,
         buffer_size: int = BATCH_BYTES, dedup: bool = True,
         filter: Optional[Callable[[PathArg], bool]] = is_pe_name,
         progress: Optional[Progress] = None, errors: ErrorMode = "raise",
         library: Optional[Library] = None) -> Iterator[PackedBatch]:
    """Packs `paths` in batches and yields each as a PackedBatch that owns its buffer.

    sizes        the files' sizes; without them each file is stat'ed (at the call).
    buffer_size  the most bytes a batch holds; a larger file becomes a batch of
                 its own, of its own size.
    dedup        look every file up in one DedupTable, sized for all of them, so
                 that a file seen before in any batch becomes a duplicate.
    filter       which files go through the PE-aware filter (default: .exe,
                 .dll, .sys); None filters nothing.
    progress     progress(files_done, bytes_done) after each batch.
    errors       "raise" (default): the first file that fails raises PackError,
                 naming it and what happened. "report": each such file is a
                 PackedFile of status FILE_NOT_READ whose `error` says why.

    Files whose size or kind rules them out (missing, not a regular file, 4 GiB
    or more) are found before anything is read; with errors="raise" the call
    itself raises for them. `library` defaults to ``load()``'s, loaded once.
    """
    if errors not in ("raise", "report"):
        raise ValueError(f"errors must be 'raise' or 'report', not {errors!r}")
    buffer_size = check_range(buffer_size, 1, 2**63 - 1, "buffer_size")
    paths = list(paths)
    for path in paths:
        path_text(path)  # refuses a NUL inside a path now, not in the middle of the run
    file_sizes, refused = _file_sizes(paths, sizes)
    if refused and errors == "raise":
        raise refused[min(refused)]
    steps = _plan(file_sizes, refused, buffer_size)
    flags = [bool(filter(p)) if filter is not None else False for p in paths]
    return _Packer(library_or_shared(library), paths, file_sizes, flags, dedup, progress, errors == "raise").run(steps, refused)


class _Packer:
    def __init__(self, library: Library, paths: List[PathArg], sizes: List[int], filtered: List[bool],
                 dedup: bool, progress: Optional[Progress], raising: bool) -> None:
        self.library = library
        self.paths = paths
        self.sizes = sizes
        self.filtered = filtered
        self.dedup = dedup
        self.progress = progress
        self.raising = raising
        self.unstored: Set[int] = set()  # registered in the table, but their bytes were not packed
        self.files_done = 0
        self.bytes_done = 0

    def run(self, steps: List[_Step], refused: Dict[int, PackError]) -> Iterator[PackedBatch]:
        with ExitStack() as stack:
            table = stack.enter_context(self.library.dedup_table(table_slots(len(self.paths)))) \
                if self.dedup and self.paths else None
            for step in steps:
                batch = self.read_large(step.members[0], table) if step.large else self.read_run(step, table)
                refusals = [self.failed(i, refused[i]) for i in step.refused]
                if refusals:
                    batch = PackedBatch(batch.buffer, sorted(batch.files + tuple(refusals)))
                self.files_done += len(step.members) + len(step.refused)
                self.bytes_done += step.bytes
                if self.progress is not None:
                    self.progress(self.files_done, self.bytes_done)
                yield batch

    def failed(self, index: int, error: PackError) -> PackedFile:
        if self.raising:
            raise error
        return PackedFile(index, self.paths[index], self.sizes[index], ReadStatus.FILE_NOT_READ, 0, -1, None, error)

    def unreadable(self, index: int) -> PackedFile:
        reason, number = _why_unreadable(self.paths[index], self.sizes[index])
        return self.failed(index, PackError(self.paths[index], reason, number))

    def read_run(self, step: _Step, table: Optional[DedupTable]) -> PackedBatch:
        members = step.members
        buffer = bytearray(max(step.bytes, 1))
        if not members:
            return PackedBatch(bytearray(), ())
        result = self.library.read_batch(
            [self.paths[i] for i in members], [self.sizes[i] for i in members], buffer,
            file_ids=members, dedup_flags=[self.dedup] * len(members),
            filter_flags=[self.filtered[i] for i in members], table=table, capacity=step.bytes)
        files = [self.take(i, r.status, r.crc, r.duplicate_of, r.offset) for i, r in zip(members, result.files)]
        del buffer[result.packed:]
        return PackedBatch(buffer, files)

    def read_large(self, index: int, table: Optional[DedupTable]) -> PackedBatch:
        path, size = self.paths[index], self.sizes[index]
        expected: Optional[int] = None
        if table is not None:
            found = self.library.check_large_file_dedup(path, size, index, table)
            if found.duplicate:
                return PackedBatch(bytearray(), [self.take(index, ReadStatus.FILE_DUPLICATE, found.crc,
                                                           found.duplicate_of, None)])
            # A CRC-32 of 0 may also mean that the stream failed: the read below tells.
            expected = found.crc or None
            self.unstored.add(index)  # registered, until its bytes are packed below
        # New contents, now registered: read without a lookup, which would find the file itself.
        buffer = bytearray(size)
        result = self.library.read_batch([path], [size], buffer, file_ids=[index],
                                         filter_flags=[self.filtered[index]])
        first = result.files[0]
        if first.status != ReadStatus.FILE_NOT_READ and expected is not None and first.crc != expected:
            return PackedBatch(bytearray(), [self.failed(index, PackError(path, "changed while it was being packed"))])
        packed = self.take(index, first.status, first.crc, first.duplicate_of, first.offset)
        if packed.stored:
            self.unstored.discard(index)
        return PackedBatch(buffer, [packed])

    def take(self, index: int, status: ReadStatus, crc: int, duplicate_of: int,
             offset: Optional[int]) -> PackedFile:
        if status == ReadStatus.FILE_NOT_READ:
            return self.unreadable(index)
        if status == ReadStatus.FILE_DUPLICATE and duplicate_of in self.unstored:
            first = path_text(self.paths[duplicate_of])
            return self.failed(index, PackError(self.paths[index], f"has the contents of {first!r}, "
                                                                   f"which could not be packed"))
        return PackedFile(index, self.paths[index], self.sizes[index], status, crc, duplicate_of, offset)


# ---- extract -----------------------------------------------------------------

def _why_not_written(result: WriteResult, target: str, expected: int, actual: int) -> Tuple[str, Optional[int]]:
    if result == WriteResult.WRITE_CRC_MISMATCH:
        return (f"its bytes do not match their CRC-32 (expected {expected:08x}, found {actual:08x}); "
                f"not written"), None
    if result == WriteResult.WRITE_OPEN_FAILED:
        folder = os.path.dirname(target) or "."
        if not os.path.isdir(folder):
            return "cannot be created: its folder does not exist and could not be made", errno.ENOENT
        if os.path.isdir(target):
            return "cannot be created: a folder has that name", errno.EISDIR
        return "cannot be created or opened for writing", None
    return "a write failed or was cut short", errno.EIO


class _Write(NamedTuple):
    target: str
    size: int
    offset: int
    crc: int
    file_id: int     # the file's position in the pack
    decode: bool     # its slice still carries the filter


class _Extractor:
    def __init__(self, library: Library, destination_of: Callable[[PathArg], PathArg],
                 progress: Optional[Progress], raising: bool) -> None:
        self.library = library
        self.destination_of = destination_of
        self.progress = progress
        self.raising = raising
        self.made: Set[str] = set()
        self.holders: Dict[int, Tuple[PackedBatch, PackedFile]] = {}  # a stored file's batch, by index
        self.failures: List[ExtractError] = []
        self.files = 0
        self.bytes = 0

    def make_folders(self, folders: Iterable[str]) -> None:
        new = sorted({f for f in folders if f and f not in self.made})
        if new:
            self.library.create_dirs(new)
            self.made.update(new)

    def fail(self, error: ExtractError) -> None:
        if self.raising:
            raise error
        self.failures.append(error)

    def extract(self, batch: PackedBatch) -> None:
        stored: List[Tuple[PackedFile, str]] = []
        copies: List[Tuple[PackedFile, str]] = []
        for file in batch.files:
            if file.stored:
                self.holders[file.file_id] = (batch, file)
                stored.append((file, path_text(self.destination_of(file.path))))
            elif file.status == ReadStatus.FILE_DUPLICATE:
                copies.append((file, path_text(self.destination_of(file.path))))
        self.make_folders(os.path.dirname(target) for _, target in stored + copies)
        if any(batch.still_filtered(f) for f, _ in stored):
            batch.writable_buffer()  # decoded in place: needs memory of its own
        self.write(batch, [_Write(t, f.size, f.offset or 0, f.crc, f.file_id, batch.still_filtered(f))
                           for f, t in stored])
        by_holder: Dict[int, List[_Write]] = {}
        holder_batches: Dict[int, PackedBatch] = {}
        for file, target in copies:
            holder = self.holders.get(file.duplicate_of)
            if holder is None:
                self.fail(ExtractError(target, f"is a duplicate of file {file.duplicate_of}, whose bytes are in "
                                               f"no batch extracted before it"))
                continue
            source_batch, first = holder
            if source_batch.still_filtered(first):
                self.decode(source_batch, first)
            by_holder.setdefault(id(source_batch), []).append(
                _Write(target, file.size, first.offset or 0, file.crc, file.file_id, False))
            holder_batches[id(source_batch)] = source_batch
        for key, writes in by_holder.items():
            self.write(holder_batches[key], writes)

    def decode(self, batch: PackedBatch, file: PackedFile) -> None:
        """Undoes the filter on a first copy whose own write did not reach it."""
        start = file.offset or 0
        self.library.native_pe_bcj(memoryview(batch.writable_buffer())[start:start + file.size], False)
        batch.mark_decoded(file.file_id)

    def write(self, batch: PackedBatch, writes: List[_Write]) -> None:
        """Writes the files; after a failure, again for the rest (errors="report")."""
        pending = list(writes)
        while pending:
            outcome = self.library.write_batch([w.target for w in pending], [w.size for w in pending],
                                               [w.offset for w in pending], [w.crc for w in pending],
                                               batch.buffer, filter_flags=[w.decode for w in pending])
            if outcome.ok:
                break
            failed = pending.pop(outcome.failed_index)
            if failed.decode and self.matches_crc(batch, failed):
                batch.mark_decoded(failed.file_id)
            reason, number = _why_not_written(outcome.result, failed.target, failed.crc, outcome.actual_crc)
            self.fail(ExtractError(failed.target, reason, number))
            # A slice that the failed call decoded already now matches its CRC-32.
            for k, w in enumerate(pending):
                if w.decode and self.matches_crc(batch, w):
                    pending[k] = w._replace(decode=False)
                    batch.mark_decoded(w.file_id)
        for w in pending:
            if w.decode:
                batch.mark_decoded(w.file_id)
            self.files += 1
            self.bytes += w.size

    def matches_crc(self, batch: PackedBatch, w: _Write) -> bool:
        return self.library.fast_crc32(memoryview(batch.buffer)[w.offset:w.offset + w.size]) == w.crc


def extract(batches: Iterable[PackedBatch], destination_of: Callable[[PathArg], PathArg], *,
            folders: Iterable[PathArg] = (), progress: Optional[Progress] = None,
            errors: ErrorMode = "raise", library: Optional[Library] = None) -> ExtractReport:
    """Writes packed batches back: folders, stored files, then duplicates.

    destination_of(path) gives the path to write for each packed file's path.
    Missing folders are created (with `folders`, also empty ones); every file is
    verified against its CRC-32 before it is written, and a duplicate is written
    from its first copy's bytes, which may lie in an earlier batch (batches are
    kept until the call ends). Filtered files are decoded in place; a batch whose
    buffer is read-only is copied once for that.

    progress(files_done, bytes_done) after each batch. errors="raise" (default)
    raises ExtractError for the first file that fails; "report" writes every
    other file and returns the failures in the report. `library` defaults to
    ``load()``'s, loaded once.
    """
    if errors not in ("raise", "report"):
        raise ValueError(f"errors must be 'raise' or 'report', not {errors!r}")
    worker = _Extractor(library_or_shared(library), destination_of, progress, errors == "raise")
    worker.make_folders(path_text(f) for f in folders)
    for batch in batches:
        worker.extract(batch)
        if progress is not None:
            progress(worker.files, worker.bytes)
    return ExtractReport(worker.files, worker.bytes, tuple(worker.failures))
