"""extract: packed batches written back, one batch at a time.

``extract`` keeps no batch once it is written. Every member is reached from
DEST down without following links (see confine), written under a temporary
name in its own folder and moved into place only once it is whole and
checked, so no file stands half-written under its final name. A duplicate is
written from its first copy's file, written earlier in the same call: opened
without following links, its identity compared with the stat taken right
after it was written, its CRC-32 checked. Filtered files are decoded, and
duplicates read back, in one scratch area no larger than the largest batch.
Which member is taken, and in what order, is the walk's (see walking), which
verify shares.
"""

from __future__ import annotations

import errno
import os
import sys
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple

from ._convert import PathArg, ReadableBuffer, path_text
from .confine import CACHE_MOST, Confinement, Folder, give_metadata, move_into_place, owner_ids
from .errors import ExtractError
from .library import Library, library_or_shared
from .options import CancelFlag, ErrorMode, ExtractReport, ProgressCallback, check_errors_mode, stop_if_cancelled
from .placing import Destination, read_into, temporary_name, write_all
from .records import PackedBatch, PackedFile
from .results import WriteBatchResult, WriteResult
from .walking import Place, Placer, Sink, walk

# A write_batch call of fewer files stops at the first failure in index order.
_IN_ORDER = 15
_SCRATCH_FLOOR = 64 << 10


def extract(batches: Iterable[PackedBatch], into: Optional[PathArg] = None, *,
            destination_of: Optional[Callable[[str], Destination]] = None,
            folders: Iterable[str] = (), overwrite: bool = False, filter: str = "data", owners: bool = False,
            progress: Optional[ProgressCallback] = None, cancel: Optional[CancelFlag] = None,
            errors: ErrorMode = "raise", library: Optional[Library] = None) -> ExtractReport:
    """Writes packed batches back, taking them one at a time.

    into            the folder to extract into (made when missing): each file
                    goes to `into` joined with its name's parts. A name that is
                    empty, absolute, has a '..' part, a drive or a NUL (and on
                    Windows ':', '<>"|?*', a part ending in a dot or a space, a
                    device name), or is longer than 4095 bytes (255 a part), is
                    refused. Every folder on the way is reached from `into`
                    down without following links: a member under a symbolic
                    link (or a junction) is refused with OutsideDestinationError
                    (errno ELOOP), and nothing is written for it.
    destination_of  instead of `into`: destination_of(name) is the file's path,
                    its folder taken as given (links in it followed).
    folders         names of folders to make as well (empty ones), placed alike,
                    before the first batch is taken.
    overwrite       replace existing files (a link standing there is replaced,
                    never followed); by default an existing file is left as it
                    is and reported (FileExistsError).
    filter          what is kept of the entries' metadata and which links are
                    made, named as tarfile names its filters: "data" (default)
                    refuses a symbolic link whose target is absolute or leads
                    out of DEST (OutsideDestinationError), gives files their
                    mode without set-id and sticky bits, without write for group
                    and others, readable and writable by their owner, and
                    folders and links the system's default mode; "tar" keeps the
                    modes but for those bits and any link; "fully_trusted" keeps
                    everything. A hard link is made only to a file written
                    earlier in the call. Modification times are always set;
                    a folder's once all it holds is written.
    owners          give entries their recorded owner and group (by name where
                    the name is known here, else by number) when the process
                    may (root); otherwise they are the process's.
    progress        progress(Progress) after each batch.
    cancel          anything with is_set(): checked before every batch, chunk and
                    piece of a large duplicate; when set, Cancelled is raised.
    errors          "raise" (default): the first failing file raises ExtractError;
                    "report": every other file is written, failures are returned.

    A destination given to an earlier member of the call is refused, as is a
    member that pack could not read ("not in the archive"). What stays on disk
    after a failure or a cancel: the files completed so far, and no file under
    its final name that is not whole and checked.
    """
    raising = check_errors_mode(errors)
    if (into is None) == (destination_of is None):
        raise TypeError("extract needs exactly one of into= and destination_of=")
    if into is not None and callable(into):
        raise TypeError("into is a folder; pass a function as destination_of=")
    root = None if into is None else path_text(into)
    chosen = library_or_shared(library)
    confinement = Confinement(root)
    writer = _Writer(chosen, confinement, overwrite, cancel, owners)
    try:
        return walk(batches, chosen, Placer(root, destination_of), writer, raising, "extract", folders,
                    progress, cancel, filter, owners)
    finally:
        writer.clean_up()
        confinement.close()


class _Written(NamedTuple):
    """A file written in this call, as its stat said right after the write."""

    place: Place
    identity: Tuple[int, ...]
    size: int
    crc: int


def _identity(info: os.stat_result) -> Tuple[int, ...]:
    """What must stay the same of a written file for it to be read back as a first copy."""
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


class _Write(NamedTuple):
    slot: int       # among the members handed to one write or duplicates call
    file: PackedFile
    place: Place
    folder: Folder
    temp: str
    offset: int     # where its bytes lie in the buffer it is written from
    crc: int


class _Partial:
    """A chunked file being written under its temporary name."""

    def __init__(self, file: PackedFile, place: Place, folder: Folder, temp: str, descriptor: int) -> None:
        self.file = file
        self.place = place
        self.folder = folder
        self.temp = temp
        self.descriptor = descriptor


def _failure(place: Place, error: OSError, opening: bool = False) -> ExtractError:
    if isinstance(error, ExtractError):
        return error
    return ExtractError(place.shown, ("cannot be created: " if opening else "") + (error.strerror or str(error)),
                        error.errno)


class _Writer(Sink):
    def __init__(self, library: Library, confinement: Confinement, overwrite: bool,
                 cancel: Optional[CancelFlag], owners: bool) -> None:
        self.library = library
        self.owners = owners and hasattr(os, "geteuid") and os.geteuid() == 0
        self.confinement = confinement
        self.overwrite = overwrite
        self.cancel = cancel
        self.written: Dict[int, _Written] = {}
        self.partials: Dict[int, _Partial] = {}
        self.temps: Dict[str, Place] = {}     # temporary files that may exist, removed at the end
        self.results: Dict[int, ExtractError] = {}
        self.scratch = bytearray()
        self.limit = _SCRATCH_FLOOR

    def folder_of(self, place: Place, make: bool = True) -> Folder:
        if place.base is not None:
            return self.confinement.reach_path(place.base)
        return self.confinement.reach(place.parts, place.shown, make)

    def make_folder(self, place: Place) -> None:
        try:
            if place.base is not None:
                self.confinement.reach_path(place.shown)
            else:
                self.confinement.reach(place.parts + (place.leaf,), place.shown, True)
        except OSError as error:
            raise _failure(place, error, True) from None

    def batch_done(self) -> None:
        self.confinement.trim()

    def pieces(self, members: List[Tuple[PackedFile, Place]]) -> Iterable[List[Tuple[int, PackedFile, Place]]]:
        """The members in runs of few folders each, so that the folders held at once stay few."""
        piece: List[Tuple[int, PackedFile, Place]] = []
        folders: Set[Tuple[Optional[str], Tuple[str, ...]]] = set()
        for index, (file, place) in enumerate(members):
            key = (place.base, place.parts)
            if key not in folders and len(folders) >= CACHE_MOST:
                yield piece
                piece, folders = [], set()
            folders.add(key)
            piece.append((index, file, place))
        if piece:
            yield piece

    def reached(self, piece: List[Tuple[int, PackedFile, Place]]) -> List[Tuple[int, PackedFile, Place, Folder]]:
        self.confinement.trim()
        found = []
        for index, file, place in piece:
            try:
                found.append((index, file, place, self.folder_of(place)))
            except OSError as error:
                self.results[index] = _failure(place, error, True)
        return found

    # ---- stored files, through write_batch ---------------------------------

    def write(self, batch: PackedBatch, members: List[Tuple[PackedFile, Place]]) -> List[Optional[ExtractError]]:
        self.limit = max(self.limit, batch.packed)
        self.results = {}
        for piece in self.pieces(members):
            plain: List[_Write] = []
            filtered: List[_Write] = []
            for index, file, place, folder in self.reached(piece):
                write = _Write(index, file, place, folder, temporary_name(), file.offset or 0, file.crc)
                (filtered if file.filtered else plain).append(write)
            self.write_group(plain, lambda group: (batch.buffer, [w.offset for w in group]), decode=False)
            self.write_group(filtered, lambda group: self.copy_to_scratch(batch.data, group), decode=True)
        return [self.results.get(i) for i in range(len(members))]

    def scratch_view(self, size: int) -> memoryview:
        if len(self.scratch) < size:
            self.scratch = bytearray()  # the old area is let go before the new one is made
            self.scratch = bytearray(size)
        return memoryview(self.scratch)

    def copy_to_scratch(self, data: memoryview, group: List[_Write]) -> Tuple[ReadableBuffer, List[int]]:
        """The group's slices side by side in scratch memory, to be decoded there."""
        view = self.scratch_view(sum(w.file.size for w in group))
        offsets = []
        place = 0
        for w in group:
            view[place:place + w.file.size] = data[w.offset:w.offset + w.file.size]
            offsets.append(place)
            place += w.file.size
        return self.scratch, offsets

    def write_group(self, writes: List[_Write], source: Callable[[List[_Write]], Tuple[ReadableBuffer, List[int]]],
                    decode: bool) -> None:
        """Writes the files, each under its temporary name, then moves each into
        place; after a failure the rest go in calls small enough to stop in order."""
        pending = list(writes)
        in_order = False
        while pending:
            group = pending[:_IN_ORDER] if in_order else pending
            buffer, offsets = source(group)
            self.temps.update((w.temp, w.place) for w in group)
            outcome = self.library.write_batch(
                [w.folder.library_path(w.temp) for w in group], [w.file.size for w in group], offsets,
                [w.crc for w in group], buffer, filter_flags=[decode] * len(group))
            if outcome.ok:
                done, retry = group, []
            else:
                failed = outcome.failed_index
                if len(group) <= _IN_ORDER:
                    done, retry = group[:failed], group[failed + 1:]
                else:
                    in_order = True
                    done, retry = [], group[:failed] + group[failed + 1:]
                for w in retry:
                    w.folder.unlink(w.temp)  # may have been made before the call stopped
            for w in done:
                self.finish_write(w)
            if not outcome.ok:
                self.write_failed(group[outcome.failed_index], outcome, buffer,
                                  offsets[outcome.failed_index], decode)
            pending = retry + pending[len(group):]

    def finish_write(self, w: _Write) -> None:
        problem = self.place_written(w.file, w.place, w.folder, w.temp, w.crc)
        if problem is not None:
            self.results[w.slot] = problem

    def place_written(self, file: PackedFile, place: Place, folder: Folder, temp: str,
                      crc: int) -> Optional[ExtractError]:
        """Moves the whole, checked temporary file to its place and takes its stat there."""
        try:
            give_metadata(folder, temp, place, self.owners)
            written = folder.stat(temp)
            move_into_place(folder, temp, place.leaf, self.overwrite)
        except OSError as error:
            folder.unlink(temp)
            self.temps.pop(temp, None)
            reason = "exists already; not replaced" if error.errno == errno.EEXIST else \
                (error.strerror or str(error))
            return ExtractError(place.shown, reason, error.errno)
        self.temps.pop(temp, None)
        try:
            placed = folder.stat(place.leaf)
        except OSError:
            return None  # gone already: no duplicate is read back from it
        if (placed.st_dev, placed.st_ino) == (written.st_dev, written.st_ino):
            self.written[file.file_id] = _Written(place, _identity(placed), file.size, crc)
        return None

    def write_failed(self, w: _Write, outcome: WriteBatchResult, buffer: ReadableBuffer, offset: int,
                     decode: bool) -> None:
        """Finds the cause the library's result leaves out, by the system's own calls."""
        w.folder.unlink(w.temp)
        if outcome.result == WriteResult.WRITE_CRC_MISMATCH:
            self.temps.pop(w.temp, None)
            self.results[w.slot] = ExtractError(w.place.shown, f"its bytes do not match their CRC-32 (expected "
                                                                f"{w.crc:08x}, found {outcome.actual_crc:08x}); "
                                                                f"not written")
            return
        # The library could not create the file or write it whole: the same
        # bytes, checked again, are written here, where the system's own error
        # is seen (EACCES, ENOSPC, EDQUOT, EIO ...).
        data = self.bytes_of(buffer, offset, w, decode)
        if data is None:
            self.temps.pop(w.temp, None)
            self.results[w.slot] = ExtractError(w.place.shown, "its bytes do not match their CRC-32; not written")
            return
        try:
            descriptor = w.folder.open(w.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
            try:
                write_all(descriptor, memoryview(data))
            finally:
                os.close(descriptor)
        except OSError as error:
            w.folder.unlink(w.temp)
            self.temps.pop(w.temp, None)
            self.results[w.slot] = _failure(w.place, error, outcome.result == WriteResult.WRITE_OPEN_FAILED)
            return
        self.finish_write(w)

    def bytes_of(self, buffer: ReadableBuffer, offset: int, w: _Write, decode: bool) -> Optional[bytes]:
        """The file's verified bytes (its slice may have been decoded in place or not); None if none verify."""
        data = bytes(memoryview(buffer).cast("B")[offset:offset + w.file.size])
        if decode and self.library.fast_crc32(data) != w.crc:
            copy = bytearray(data)
            self.library.native_pe_bcj(copy, False)
            data = bytes(copy)
        return data if self.library.fast_crc32(data) == w.crc else None

    # ---- chunked files -----------------------------------------------------

    def start(self, file: PackedFile, place: Place) -> None:
        temp = temporary_name()
        try:
            folder = self.folder_of(place).held()
        except OSError as error:
            raise _failure(place, error, True) from None
        try:
            descriptor = folder.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except OSError as error:
            folder.close()
            raise _failure(place, error, True) from None
        self.temps[temp] = place
        self.partials[file.file_id] = _Partial(file, place, folder, temp, descriptor)

    def append(self, file_id: int, data: memoryview) -> None:
        partial = self.partials[file_id]
        try:
            write_all(partial.descriptor, data)
        except OSError as error:
            raise _failure(partial.place, error) from None

    def abandon(self, file_id: int) -> None:
        partial = self.partials.pop(file_id, None)
        if partial is not None:
            os.close(partial.descriptor)
            partial.folder.unlink(partial.temp)
            partial.folder.close()
            self.temps.pop(partial.temp, None)

    def finish(self, file_id: int, crc: int) -> None:
        partial = self.partials.pop(file_id)
        os.close(partial.descriptor)
        try:
            problem = self.place_written(partial.file, partial.place, partial.folder, partial.temp, crc)
        finally:
            partial.folder.close()
        if problem is not None:
            raise problem

    # ---- duplicates, from their first copy's written file --------------------

    def duplicates(self, members: List[Tuple[PackedFile, Place, int]]) -> List[Optional[ExtractError]]:
        self.results = {}
        for piece in self.pieces([(f, p) for f, p, _ in members]):
            group: List[Tuple[_Write, _Written]] = []
            size = 0
            for index, file, place, folder in self.reached(piece):
                first = self.written.get(members[index][2])
                if first is None:  # written, but gone or replaced at once
                    self.results[index] = ExtractError(place.shown, f"is a duplicate of file {file.duplicate_of}, "
                                                                    f"whose written file is gone")
                    continue
                write = _Write(index, file, place, folder, temporary_name(), 0, file.crc)
                if file.size > self.limit:
                    self.copy_large(write, first)
                    continue
                if size + file.size > self.limit:
                    self.write_read_back(group)
                    group, size = [], 0
                group.append((write, first))
                size += file.size
            self.write_read_back(group)
        return [self.results.get(i) for i in range(len(members))]

    def write_read_back(self, group: List[Tuple[_Write, _Written]]) -> None:
        view = self.scratch_view(sum(w.file.size for w, _ in group))
        ready: List[_Write] = []
        place = 0
        for write, first in group:
            problem = self.read_back(first, view[place:place + write.file.size])
            if problem is not None:
                self.results[write.slot] = ExtractError(write.place.shown, problem.strerror, problem.errno)
                continue
            ready.append(write._replace(offset=place))
            place += write.file.size
        self.write_group(ready, lambda chosen: (self.scratch, [w.offset for w in chosen]), decode=False)

    def open_first(self, first: _Written) -> int:
        """The first copy's file opened for reading, if it is still the file written."""
        shown = first.place.shown
        try:
            folder = self.folder_of(first.place, make=False)
            descriptor = folder.open(first.place.leaf, os.O_RDONLY)
        except OSError as error:
            raise OSError(error.errno, f"its first copy {shown!r} cannot be opened: "
                                       f"{error.strerror or error}") from None
        if _identity(os.fstat(descriptor)) != first.identity:
            os.close(descriptor)
            raise OSError(None, f"its first copy {shown!r} was replaced or changed after it was written")
        return descriptor

    def read_back(self, first: _Written, into: memoryview) -> Optional[ExtractError]:
        """Reads a first copy's bytes into `into`; why not, when it cannot be trusted."""
        try:
            descriptor = self.open_first(first)
        except OSError as error:
            return ExtractError("", error.strerror or str(error), error.errno)
        try:
            done = 0
            while done < len(into):
                got = read_into(descriptor, into[done:])
                if not got:
                    break
                done += got
        except OSError as error:
            return ExtractError("", f"its first copy {first.place.shown!r} could not be read: "
                                    f"{error.strerror or error}", error.errno)
        finally:
            os.close(descriptor)
        if done != len(into) or self.library.fast_crc32(into) != first.crc:
            return ExtractError("", f"its first copy {first.place.shown!r} changed after it was written")
        return None

    def copy_large(self, write: _Write, first: _Written) -> None:
        """A duplicate of a chunked file: copied piece by piece to its temporary name."""
        try:
            source = self.open_first(first)
        except OSError as error:
            self.results[write.slot] = ExtractError(write.place.shown, error.strerror or str(error), error.errno)
            return
        self.temps[write.temp] = write.place
        try:
            target = write.folder.open(write.temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
            try:
                crc, done = self.copy_pieces(source, target, write.file.size)
            finally:
                os.close(target)
        except OSError as error:
            write.folder.unlink(write.temp)
            self.temps.pop(write.temp, None)
            self.results[write.slot] = _failure(write.place, error)
            return
        finally:
            os.close(source)
        if (done, crc) != (first.size, first.crc):
            write.folder.unlink(write.temp)
            self.temps.pop(write.temp, None)
            self.results[write.slot] = ExtractError(write.place.shown, f"its first copy {first.place.shown!r} "
                                                                        f"changed after it was written")
            return
        self.finish_write(write)

    def copy_pieces(self, source: int, target: int, size: int) -> Tuple[int, int]:
        length = min(self.limit, max(size, 1))
        view = self.scratch_view(length)[:length]
        crc = done = 0
        while done < size:
            stop_if_cancelled(self.cancel, "extract")
            got = read_into(source, view[:min(len(view), size - done)])
            if not got:
                break
            write_all(target, view[:got])
            crc = self.library.fast_crc32(view[:got], crc)
            done += got
        return crc, done

    # ---- folders and links ---------------------------------------------------

    def folder_done(self, place: Place) -> None:
        if place.base is not None:
            return  # destination_of's folders are the caller's
        try:
            folder = self.confinement.reach(place.parts + (place.leaf,), place.shown, False)
            give_metadata(folder, None, place, self.owners)
        except OSError as error:
            raise _failure(place, error) from None

    def symlink(self, place: Place, target: str, to_folder: bool) -> None:
        temp = temporary_name()
        try:
            folder = self.folder_of(place)
            self.temps[temp] = place
            folder.symlink(target, temp, to_folder)
            if sys.platform != "win32" and self.owners and place.owner is not None:
                os.chown(folder.at(temp), *owner_ids(place.owner), dir_fd=folder.descriptor, follow_symlinks=False)
            if place.mtime_ns is not None:
                folder.set_link_time(temp, place.mtime_ns)
            move_into_place(folder, temp, place.leaf, self.overwrite)
        except OSError as error:
            self.remove_temp(place, temp)
            raise _failure(place, error, True) from None
        self.temps.pop(temp, None)

    def hardlink(self, place: Place, first_id: int) -> None:
        first = self.written.get(first_id)
        if first is None:
            raise ExtractError(place.shown, "is a hard link to a file whose written file is gone")
        temp = temporary_name()
        try:
            source = self.folder_of(first.place, make=False)
            if _identity(source.stat(first.place.leaf))[:2] != first.identity[:2]:
                raise OSError(None, f"its first name {first.place.shown!r} was replaced after it was written")
            folder = self.folder_of(place)
            self.temps[temp] = place
            folder.link_from(source, first.place.leaf, temp)
            if _identity(folder.stat(temp))[:2] != first.identity[:2]:
                raise OSError(None, f"its first name {first.place.shown!r} was replaced after it was written")
            move_into_place(folder, temp, place.leaf, self.overwrite)
        except OSError as error:
            self.remove_temp(place, temp)
            raise _failure(place, error, True) from None
        self.temps.pop(temp, None)

    def remove_temp(self, place: Place, temp: str) -> None:
        if self.temps.pop(temp, None) is not None:
            try:
                self.folder_of(place, make=False).unlink(temp)
            except OSError:
                pass

    # ---- the end -------------------------------------------------------------

    def clean_up(self) -> None:
        """After a failure, a cancel or the end: no temporary file stays."""
        for file_id in list(self.partials):
            self.abandon(file_id)
        self.confinement.trim()
        for temp, place in self.temps.items():
            try:
                self.folder_of(place, make=False).unlink(temp)
            except OSError:
                pass
        self.temps.clear()
