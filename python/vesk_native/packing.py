"""pack: files in batches that fit a buffer, with one DedupTable for them all.

``pack`` returns at once. Its first ``next()`` stats every file for the totals
(looking at the cancel every thousand stats);
then each batch is planned as the iteration reaches it: its files are stat'ed
again just before the read, read by the library, and stat'ed once more after
it, so that a file that changed in between is reported, never stored as a
state it never had. A file larger than the buffer is packed in chunks of the
buffer's size, read here with ``readinto`` into memory of the chunk's own, after
``check_large_file_dedup`` has looked for its contents.
"""

from __future__ import annotations

import errno
import io
import os
import stat
from contextlib import ExitStack
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Set, Tuple

from ._convert import IS_WINDOWS, U32_MAX, PathArg, check_range, has_surrogate, path_text
from .dedup import DedupTable
from .errors import FileError, PackError
from .library import Library, library_or_shared
from .entries import Entry, kind_of, metadata_of
from .names import Name, checked_name, entries_of, name_of, native_path
from .options import (CancelFlag, ErrorMode, Progress, ProgressCallback, check_errors_mode,
                      stop_if_cancelled)
from .records import PackedBatch, PackedChunk, PackedFile
from .results import ReadStatus

#: The default buffer size of a batch, and of a chunk.
BATCH_BYTES = 64 << 20
#: The most files in one batch: bounds the arrays of a call.
BATCH_FILES = 4096
#: The most slots a table is given: dedup_create's largest.
TABLE_SLOTS_MAX = 1 << 31

_PE_SUFFIXES = (".exe", ".dll", ".sys")
_STATS_BETWEEN_CANCEL_CHECKS = 1000


def is_pe_name(path: PathArg) -> bool:
    """True for names ending in .exe, .dll or .sys (any case): the default filter choice."""
    return path_text(path)[-4:].lower() in _PE_SUFFIXES


def table_slots(files: int) -> int:
    """Twice the files, as a power of two: short probes. Never below 1024, under
    which the library would pick its own default; at most its largest."""
    slots = 1024
    while slots < 2 * files and slots < TABLE_SLOTS_MAX:
        slots *= 2
    return slots


def pack(paths: Sequence[Entry], *, root: Optional[PathArg] = None, buffer_size: int = BATCH_BYTES,
         dedup: bool = True, filter: Optional[Callable[[PathArg], bool]] = is_pe_name,
         progress: Optional[ProgressCallback] = None, cancel: Optional[CancelFlag] = None,
         errors: ErrorMode = "raise", library: Optional[Library] = None) -> Iterator[PackedBatch]:
    """Packs `paths` in batches and yields each as a PackedBatch that owns its buffer.

    paths        paths, or (path, name) pairs that name their entry as the caller
                 chooses (``walk(folder)`` gives a tree's). Each is taken as its
                 lstat finds it: a regular file, a folder (its entry alone), a
                 symbolic link (stored as a link, never followed), a second name
                 of a file packed before in the call (stored as a hard link to
                 its first name); anything else fails. Each entry records its
                 mode, modification time and owners.
    root         names of plain paths are the paths relative to it (``/`` between
                 parts); without it, the paths as given.
    buffer_size  the most bytes a batch holds; a larger file is packed in chunks
                 of this size, one chunk a batch, and is never filtered.
    dedup        look every file up in one DedupTable, sized for all of them, so
                 that a file seen before in any batch becomes a duplicate.
    filter       which files go through the PE-aware filter (default: .exe,
                 .dll, .sys); None filters nothing.
    progress     progress(Progress) after each batch and each chunk.
    cancel       anything with is_set() (a threading.Event): checked before every
                 batch and chunk; when set, the iteration raises Cancelled.
    errors       "raise" (default): the first file that fails raises PackError,
                 naming it and what happened. "report": each such file is a
                 PackedFile of status FILE_NOT_READ whose `error` says why.
    library      defaults to ``load()``'s, loaded once.

    Returns at once; nothing is read before the first ``next()``. Pack writes
    nothing anywhere, so a cancel leaves nothing behind.
    """
    raising = check_errors_mode(errors)
    buffer_size = check_range(buffer_size, 1, 2**63 - 1, "buffer_size")
    sources: List[PathArg] = []
    names: List[Name] = []
    for entry in entries_of(paths):
        path, name = entry if isinstance(entry, tuple) else (entry, None)
        # Refuses a NUL, a path outside root or a name that extract would refuse now.
        names.append(name_of(path, root) if name is None else checked_name(name))
        path_text(path)
        sources.append(path)
    flags = [bool(filter(p)) if filter is not None else False for p in sources]
    packer = _Packer(library_or_shared(library), sources, names, flags, buffer_size, dedup, progress,
                     cancel, raising)
    return packer.run()


class _Look(NamedTuple):
    """What a stat says of a file, compared before and after its read."""

    size: int
    modified_ns: int
    changed_ns: int
    device: int
    inode: int


def _look(info: os.stat_result) -> _Look:
    return _Look(info.st_size, info.st_mtime_ns, info.st_ctime_ns, info.st_dev, info.st_ino)


class _Member(NamedTuple):
    position: int
    look: _Look
    meta: Dict[str, Any]


class _Packer:
    def __init__(self, library: Library, paths: List[PathArg], names: List[Name], filtered: List[bool],
                 buffer_size: int, dedup: bool, progress: Optional[ProgressCallback],
                 cancel: Optional[CancelFlag], raising: bool) -> None:
        self.library = library
        self.paths = paths
        self.names = names
        self.native = [native_path(path_text(p)) for p in paths]
        self.filtered = filtered
        self.buffer_size = buffer_size
        self.largest_in_batch = min(buffer_size, U32_MAX)
        self.dedup = dedup
        self.progress = progress
        self.cancel = cancel
        self.raising = raising
        self.unstored: Set[int] = set()  # registered in the table, but their bytes were not kept
        # A repeat of an unstored file is stored in full in its place, once: later repeats are its duplicates.
        self.stand_in: Dict[int, int] = {}       # unstored file: the file stored in its place
        self.standing_for: Dict[int, int] = {}   # file being stored in full: the unstored file it replaces
        self.first_names: Dict[Tuple[int, int], Name] = {}  # a file's device and inode: its first name
        self.files_done = 0
        self.bytes_done = 0
        self.files_total = len(paths)
        self.bytes_total = 0

    def run(self) -> Iterator[PackedBatch]:
        self.bytes_total = self.first_pass()
        with ExitStack() as stack:
            table: Optional[DedupTable] = None
            if self.dedup and self.paths:
                table = stack.enter_context(self.library.dedup_table(table_slots(len(self.paths))))
            cursor = 0
            while cursor < len(self.paths):
                stop_if_cancelled(self.cancel, "pack")
                members, refused, large, cursor = self.gather(cursor)
                if members or refused:
                    batch, again = self.read_run(members, refused, table)
                    yield self.report(batch, members[-1].position if members else refused[-1].file_id)
                    del batch  # not held here while the next batch is read
                    if again:  # read once more, looked up nowhere, so stored in full
                        yield self.report(self.read_run(again, [], None)[0], again[-1].position)
                if large is not None:
                    yield from self.read_large(large, table)

    def first_pass(self) -> int:
        """The bytes of every file, for the totals; the cancel is looked at every thousand stats."""
        total = 0
        seen: Set[Tuple[int, int]] = set()  # files of several names: counted once, as read once
        for index in range(len(self.paths)):
            if index % _STATS_BETWEEN_CANCEL_CHECKS == 0:
                stop_if_cancelled(self.cancel, "pack")
            try:
                info = os.lstat(self.native[index])
            except OSError:
                continue
            if stat.S_ISREG(info.st_mode) and not (info.st_nlink > 1 and (info.st_dev, info.st_ino) in seen):
                total += info.st_size
                seen.add((info.st_dev, info.st_ino))
        return total

    def report(self, batch: PackedBatch, last: int) -> PackedBatch:
        batch.totals = (self.files_total, self.bytes_total)
        if self.progress is not None:
            self.progress(Progress(self.files_done, self.files_total, self.bytes_done, self.bytes_total,
                                   path_text(self.paths[last])))
        return batch

    # ---- planning, from a fresh stat of each file --------------------------

    def gather(self, cursor: int) -> Tuple[List[_Member], List[PackedFile], Optional[_Member], int]:
        """The files of the next batch from `cursor` on, those refused at their stat,
        the large file that ends the batch if one does, and the next cursor."""
        members: List[_Member] = []
        refused: List[PackedFile] = []
        total = 0
        while cursor < len(self.paths) and len(members) < BATCH_FILES:
            index = cursor
            try:
                info = os.lstat(self.native[index])
            except OSError as error:
                refused.append(self.failed(index, 0, PackError(self.paths[index], _reason(error), error.errno)))
                cursor += 1
                continue
            other = self.entry(index, info)
            if other is not None:
                refused.append(other)
                cursor += 1
                continue
            member = _Member(index, _look(info), metadata_of(info))
            if info.st_size > self.largest_in_batch:
                return members, refused, member, cursor + 1
            if total + info.st_size > self.buffer_size:
                break
            members.append(member)
            total += info.st_size
            cursor += 1
        return members, refused, None, cursor

    def library_path(self, index: int, held: ExitStack) -> str:
        """The path the library is handed for a file: its own, or, for a name that
        the library's UTF-16 paths cannot carry (bytes that are not UTF-8), the
        file opened here, as /proc/self/fd/N, held until `held` closes."""
        native = self.native[index]
        if IS_WINDOWS or not has_surrogate(native) or not os.path.isdir("/proc/self/fd"):
            return native
        try:
            descriptor = os.open(native, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
        except OSError:
            return native  # the library's read fails, and the system says why
        held.callback(os.close, descriptor)
        return f"/proc/self/fd/{descriptor}"

    def entry(self, index: int, info: os.stat_result) -> Optional[PackedFile]:
        """The record of an entry that is not a file's contents (a folder, a link,
        a second name, or a failure); None for a regular file to read."""
        kind = kind_of(info)
        target: Optional[Name] = None
        if kind is None:
            return self.failed(index, 0, PackError(self.paths[index], "is not a regular file, a folder or a "
                                                                      "symbolic link"))
        if kind == "symlink":
            try:
                text = os.readlink(self.native[index])
            except OSError as error:
                return self.failed(index, 0, PackError(self.paths[index], _reason(error), error.errno))
            target = os.fsencode(text) if isinstance(self.names[index], bytes) else text
        elif kind == "file":
            if info.st_nlink < 2:
                return None
            first = self.first_names.setdefault((info.st_dev, info.st_ino), self.names[index])
            if first is self.names[index]:
                return None
            kind, target = "hardlink", first
        self.files_done += 1
        return PackedFile(index, self.names[index], 0, ReadStatus.FILE_STORED, 0, -1, None, path=self.paths[index],
                          kind=kind, target=target, **metadata_of(info))

    def failed(self, index: int, size: int, error: PackError) -> PackedFile:
        if self.raising:
            raise error
        self.files_done += 1
        return PackedFile(index, self.names[index], size, ReadStatus.FILE_NOT_READ, 0, -1, None,
                          path=self.paths[index], error=error)

    def changed(self, index: int, size: int) -> PackedFile:
        return self.failed(index, size, PackError(self.paths[index], "changed while it was read"))

    def unchanged(self, member: _Member) -> bool:
        try:
            return _look(os.lstat(self.native[member.position])) == member.look
        except OSError:
            return False

    # ---- a batch of files that fit the buffer ------------------------------

    def read_run(self, members: List[_Member], refused: List[PackedFile],
                 table: Optional[DedupTable]) -> Tuple[PackedBatch, List[_Member]]:
        """The batch, and the files to read again because their first copy was never stored."""
        if not members:
            return PackedBatch(bytearray(), refused), []
        indices = [m.position for m in members]
        sizes = [m.look.size for m in members]
        buffer = bytearray(max(sum(sizes), 1))
        with ExitStack() as held:
            result = self.library.read_batch(
                [self.library_path(i, held) for i in indices], sizes, buffer, file_ids=indices,
                dedup_flags=[self.dedup and table is not None] * len(members),
                filter_flags=[self.filtered[i] for i in indices], table=table, capacity=sum(sizes))
        # Every file is checked before any is taken, as a duplicate may name a
        # first copy of this same batch that changed.
        moved = {m.position for m, r in zip(members, result.files)
                 if r.status != ReadStatus.FILE_NOT_READ and not self.unchanged(m)}
        self.unstored.update(m.position for m, r in zip(members, result.files) if m.position in moved and r.stored)
        again = [m for m, r in zip(members, result.files) if self.needs_stand_in(r.status, r.duplicate_of)
                 and m.position not in moved]
        self.standing_for.update((m.position, r.duplicate_of) for m, r in zip(members, result.files) if m in again)
        files = [self.take(m, r.status, r.crc, r.duplicate_of, r.offset, m.position in moved)
                 for m, r in zip(members, result.files) if m not in again]
        del buffer[result.packed:]
        return PackedBatch(buffer, sorted(files + refused)), again

    def needs_stand_in(self, status: ReadStatus, duplicate_of: int) -> bool:
        """A repeat of a file that was never stored, with nothing stored in its place yet."""
        return status == ReadStatus.FILE_DUPLICATE and duplicate_of in self.unstored and \
            duplicate_of not in self.stand_in

    def take(self, member: _Member, status: ReadStatus, crc: int, duplicate_of: int,
             offset: Optional[int], moved: bool) -> PackedFile:
        index, size = member.position, member.look.size
        if status == ReadStatus.FILE_NOT_READ:
            reason, number = _why_unreadable(self.native[index], path_text(self.paths[index]), size)
            return self.failed(index, size, PackError(self.paths[index], reason, number))
        if moved:
            return self.changed(index, size)
        if status == ReadStatus.FILE_DUPLICATE and duplicate_of in self.unstored:
            duplicate_of = self.stand_in[duplicate_of]
        if index in self.standing_for:
            self.stand_in.setdefault(self.standing_for.pop(index), index)
        self.files_done += 1
        self.bytes_done += size
        return PackedFile(index, self.names[index], size, status, crc, duplicate_of, offset,
                          path=self.paths[index], **member.meta)

    # ---- a file larger than the buffer, in chunks --------------------------

    def read_large(self, member: _Member, table: Optional[DedupTable]) -> Iterator[PackedBatch]:
        index, size = member.position, member.look.size
        expected: Optional[int] = None
        if table is not None:
            # One library call over the whole file: the one stretch without a cancel point.
            try:
                with ExitStack() as held:
                    found = self.library.check_large_file_dedup(self.library_path(index, held), size, index, table)
            except FileError as error:
                failure = self.changed(index, size) if error.errno is None else self.failed(
                    index, size, PackError(self.paths[index], error.strerror, error.errno))
                yield self.report(PackedBatch(bytearray(), [failure]), index)
                return
            if found.duplicate and self.needs_stand_in(ReadStatus.FILE_DUPLICATE, found.duplicate_of):
                self.standing_for[index] = found.duplicate_of  # read in chunks, registered nowhere
            elif found.duplicate:
                if not self.unchanged(member):
                    yield self.report(PackedBatch(bytearray(), [self.changed(index, size)]), index)
                    return
                yield self.report(PackedBatch(bytearray(), [self.take(member, ReadStatus.FILE_DUPLICATE,
                                                                     found.crc, found.duplicate_of, None,
                                                                     False)]), index)
                return
            else:
                self.unstored.add(index)  # registered, until its last chunk is packed
            expected = found.crc or None  # 0 may also mean that the stream failed: the read tells
        try:
            source = open(self.native[index], "rb", buffering=0)
        except OSError as error:
            yield self.report(PackedBatch(bytearray(), [self.failed(index, size, PackError(
                self.paths[index], _reason(error), error.errno))]), index)
            return
        with source:
            yield from self.read_chunks(member, source, expected)

    def read_chunks(self, member: _Member, source: io.FileIO, expected: Optional[int]) -> Iterator[PackedBatch]:
        index, size = member.position, member.look.size
        if _look(os.fstat(source.fileno())) != member.look:
            yield self.report(PackedBatch(bytearray(), [self.changed(index, size)]), index)
            return
        crc = 0
        offset = 0
        number = 0
        while offset < size:
            stop_if_cancelled(self.cancel, "pack")
            piece = bytearray(min(self.buffer_size, size - offset))
            if _read_fully(source, piece) != len(piece):
                yield self.report(PackedBatch(bytearray(), [self.changed(index, size)]), index)
                return
            crc = self.library.fast_crc32(piece, crc)
            offset += len(piece)
            last = offset == size
            files: List[PackedFile] = []
            if number == 0:
                files.append(PackedFile(index, self.names[index], size, ReadStatus.FILE_STORED, 0, -1, None,
                                        chunked=True, path=self.paths[index], **member.meta))
            if last:
                if source.read(1) or not self.unchanged(member) or (expected is not None and crc != expected):
                    yield self.report(PackedBatch(bytearray(), [self.changed(index, size)]), index)
                    return
                self.unstored.discard(index)
                if index in self.standing_for:
                    self.stand_in.setdefault(self.standing_for.pop(index), index)
                self.files_done += 1
            self.bytes_done += len(piece)
            chunk = PackedChunk(index, number, offset - len(piece), len(piece), 0, crc if last else None)
            yield self.report(PackedBatch(piece, files, [chunk]), index)
            del piece  # not held here while the next chunk is read
            number += 1


def _read_fully(source: io.FileIO, piece: bytearray) -> int:
    view = memoryview(piece)
    done = 0
    while done < len(piece):
        got = source.readinto(view[done:])
        if not got:
            break
        done += got
    return done


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


def _why_unreadable(native: str, text: str, size: int) -> Tuple[str, Optional[int]]:
    """The library only says that a file was not read whole; ask the system why."""
    if has_surrogate(text):
        return ("its name is not valid UTF-8 (or holds a lone surrogate), which the library's UTF-16 "
                "paths cannot carry"), errno.EILSEQ
    try:
        info = os.stat(native)
    except OSError as error:
        return _reason(error), error.errno
    if not stat.S_ISREG(info.st_mode):
        return "is not a regular file", None
    if info.st_size < size:
        return "changed while it was read", None
    try:
        with open(native, "rb") as probe:
            probe.read(1)
    except OSError as error:
        return _reason(error), error.errno
    return "could not be read whole (held without sharing by another program)", None
