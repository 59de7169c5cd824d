"""The walk of packed batches that extract and verify share: which record is
taken, refused or waited for, in which order, and what counts as written.

Each batch is taken as follows. Its file records, in their order: a record
whose id an earlier record had is refused, as is one that pack could not read
(it is not in the archive), one whose name may not be placed, and a duplicate
whose first copy's record did not come before it; a folder is made at its
record, a link that the filter refuses, or a hard link to a name that no file
record before it had, is refused. Then its stored files are written, then its
chunks in their order, then its duplicates in their order, each from a first
copy written earlier in the call, then its links. Folders get their metadata
at the end, deepest first. What is written (or, for
verify, what would be) is done by a Sink; the rules are all here, so that a
batch that verify finds sound is one that extract writes whole into an empty
folder, unless the system refuses.
"""

from __future__ import annotations

import errno
import os
import re
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple

from ._convert import IS_WINDOWS, path_text
from .errors import ExtractError, OutsideDestinationError
from .library import Library
from .names import destination_key, name_parts, name_problem
from .options import CancelFlag, ExtractReport, Progress, ProgressCallback, stop_if_cancelled
from .placing import Destination
from .records import PackedBatch, PackedChunk, PackedFile, batch_totals, one_at_a_time
from .results import ReadStatus

#: The longest name taken (in bytes as the file system stores it), and the
#: longest part: a longer path could not be opened by its name afterwards.
NAME_BYTES_MOST = 4095
PART_BYTES_MOST = 255


class Place(NamedTuple):
    """Where a member goes: `leaf` in the folder `parts` under DEST, or in the
    folder `base` that ``destination_of`` named; `shown` is its path as reported;
    then the metadata to give it, as the filter leaves it (None: none)."""

    shown: str
    parts: Tuple[str, ...]
    leaf: str
    base: Optional[str] = None
    mode: Optional[int] = None
    mtime_ns: Optional[int] = None
    owner: Optional[Tuple[Optional[int], Optional[int], Optional[str], Optional[str]]] = None


#: The filters that extract takes, named as tarfile names its own.
FILTERS = ("data", "tar", "fully_trusted")


def check_filter(name: str) -> str:
    if name not in FILTERS:
        raise ValueError(f"filter must be one of {', '.join(map(repr, FILTERS))}, not {name!r}")
    return name


def filtered_mode(kind: str, mode: Optional[int], filter: str) -> Optional[int]:
    """The mode an entry is given: "fully_trusted" keeps it; "tar" drops the set-id
    and sticky bits and write for group and others; "data" also gives folders and
    links the system's default, makes files readable and writable by their owner
    and executable by no one unless by their owner."""
    if mode is None or filter == "fully_trusted":
        return mode
    mode &= 0o755
    if filter == "data":
        if kind in ("folder", "symlink"):
            return None
        if not mode & 0o100:
            mode &= ~0o111
        mode |= 0o600
    return mode


def link_problem(name: str, target: str, windows: bool = IS_WINDOWS) -> Optional[str]:
    """Why a symbolic link named `name` may not point at `target` under the "data" filter."""
    if not target:
        return "has an empty target"
    if target.startswith("/") or (windows and (target.startswith("\\") or ntpath_drive(target))):
        return f"points at {target!r}, an absolute path"
    depth = len(name_parts(name, windows)) - 1
    for part in re.split(r"[\\/]" if windows else "/", target):
        if part == "..":
            depth -= 1
            if depth < 0:
                return f"points at {target!r}, outside the destination"
        elif part not in ("", "."):
            depth += 1
    return None


def ntpath_drive(target: str) -> bool:
    return len(target) > 1 and target[1] == ":"


class Placer:
    """Where each name goes, refusing what may not be written and what another
    member of the call takes (the same file, or a folder that is a file)."""

    def __init__(self, into: Optional[str], destination_of: Optional[Callable[[str], Destination]],
                 windows: bool = IS_WINDOWS) -> None:
        self.into = into
        self.destination_of = destination_of
        self.windows = windows
        self.files: Set[Tuple[str, ...]] = set()
        self.folders: Set[Tuple[str, ...]] = set()
        self.named_folders: Set[Tuple[str, ...]] = set()

    def place(self, name: str, folder: bool = False) -> Place:
        """The member's place; ExtractError when it is refused or taken. A folder
        may be named again, and be the folder of other members."""
        if self.destination_of is not None:
            path = path_text(self.destination_of(name))
            base, leaf = os.path.split(path)
            where = Place(path, (), leaf, base)
            key = tuple(p for p in destination_key(path, self.windows).replace("\\", "/").split("/") if p)
        else:
            problem = name_problem(name, self.windows)
            shown = name if self.into is None else os.path.join(self.into, *name_parts(name, self.windows))
            if problem is not None:
                raise ExtractError(name, f"refused: the name {problem}", errno.EINVAL)
            parts = tuple(name_parts(name, self.windows))
            encoded = [os.fsencode(p) for p in parts]
            if len(b"/".join(encoded)) > NAME_BYTES_MOST or max(len(p) for p in encoded) > PART_BYTES_MOST:
                raise ExtractError(shown, f"refused: the name is longer than the system takes ({NAME_BYTES_MOST} "
                                          f"bytes, {PART_BYTES_MOST} a part)", errno.ENAMETOOLONG)
            where = Place(shown, parts[:-1], parts[-1])
            key = tuple(p.casefold() for p in parts) if self.windows else parts
        self.claim(key, where.shown, folder)
        return where

    def names_folder(self, name: str, target: str) -> bool:
        """Whether a link `name` to the relative `target` points at a folder of this call."""
        parts = list(name_parts(name, self.windows)[:-1])
        for part in re.split(r"[\\/]" if self.windows else "/", target):
            if part == "..":
                if not parts:
                    return False
                parts.pop()
            elif part not in ("", "."):
                parts.append(part)
        key = tuple(p.casefold() for p in parts) if self.windows else tuple(parts)
        return self.destination_of is None and key in self.folders

    def key_of(self, name: str) -> str:
        """What two names share when they are one member's."""
        parts = name_parts(name, self.windows)
        return "/".join(p.casefold() for p in parts) if self.windows else "/".join(parts)

    def claim(self, key: Tuple[str, ...], shown: str, folder: bool) -> None:
        if key in self.files or (not folder and key in self.named_folders):
            raise ExtractError(shown, "is the destination of another file of this extraction", errno.EEXIST)
        if not folder and key in self.folders:
            raise ExtractError(shown, "is a folder of another member of this extraction", errno.EISDIR)
        for cut in range(1, len(key)):
            if key[:cut] in self.files:
                raise ExtractError(shown, "cannot be created: a folder on its way is a file of this extraction",
                                   errno.ENOTDIR)
        self.folders.update(key[:cut] for cut in range(1, len(key) + (1 if folder else 0)))
        if folder:
            self.named_folders.add(key)
        else:
            self.files.add(key)


class Sink:
    """What is done with each member the walk takes: written by extract, checked by verify.
    Each method raises ExtractError (or returns one per member) for what fails."""

    def make_folder(self, place: Place) -> None:
        raise NotImplementedError

    def write(self, batch: PackedBatch, members: List[Tuple[PackedFile, Place]]) -> List[Optional[ExtractError]]:
        raise NotImplementedError

    def start(self, file: PackedFile, place: Place) -> None:
        raise NotImplementedError

    def append(self, file_id: int, data: memoryview) -> None:
        raise NotImplementedError

    def finish(self, file_id: int, crc: int) -> None:
        raise NotImplementedError

    def abandon(self, file_id: int) -> None:
        raise NotImplementedError

    def duplicates(self, members: List[Tuple[PackedFile, Place, int]]) -> List[Optional[ExtractError]]:
        raise NotImplementedError

    def symlink(self, place: Place, target: str, to_folder: bool) -> None:
        """`to_folder`: the target is a folder of this call (Windows makes such links apart)."""
        raise NotImplementedError

    def hardlink(self, place: Place, first_id: int) -> None:
        raise NotImplementedError

    def folder_done(self, place: Place) -> None:
        """Gives a folder made by the walk its metadata, once all it holds is written."""
        raise NotImplementedError

    def batch_done(self) -> None:
        pass


class _Open:
    """A chunked file whose chunks are being taken."""

    def __init__(self, file: PackedFile, place: Place) -> None:
        self.file = file
        self.place = place
        self.next_index = 0
        self.done = 0
        self.crc = 0


class Walk:
    def __init__(self, library: Library, placer: Placer, sink: Sink, raising: bool, what: str,
                 progress: Optional[ProgressCallback], cancel: Optional[CancelFlag],
                 totals: Tuple[Optional[int], Optional[int]], filter: str = "data", owners: bool = False) -> None:
        self.library = library
        self.filter = filter
        self.owners = owners
        self.by_name: Dict[str, int] = {}                 # a file's name, as the placer keys it: its id
        self.taken_names: Set[str] = set()                # the names of the file records placed so far
        self.folders_made: List[Place] = []
        self.entries: List[Tuple[str, str]] = []
        self.placer = placer
        self.sink = sink
        self.raising = raising
        self.what = what
        self.progress = progress
        self.cancel = cancel
        self.files_total, self.bytes_total = totals
        self.seen: Set[int] = set()                       # ids of the records taken so far
        self.written: Dict[int, Tuple[int, int]] = {}     # id: size and CRC-32 of a member written
        self.open: Dict[int, _Open] = {}
        self.skipped: Set[int] = set()                    # refused or failed: their chunks are passed over
        self.failures: List[ExtractError] = []
        self.files = 0
        self.bytes = 0
        self.last: Optional[str] = None

    def report(self) -> ExtractReport:
        return ExtractReport(self.files, self.bytes, tuple(self.failures), tuple(self.entries))

    def fail(self, error: ExtractError, file_id: Optional[int] = None) -> None:
        if file_id is not None:
            self.skipped.add(file_id)
            self.drop(file_id)
        if self.raising:
            raise error
        self.failures.append(error)

    def drop(self, file_id: int) -> None:
        if self.open.pop(file_id, None) is not None:
            self.sink.abandon(file_id)

    def done(self, file: PackedFile, place: Place) -> None:
        if file.kind == "file":
            self.written[file.file_id] = (file.size, file.crc)
            self.by_name[self.placer.key_of(file.text_name)] = file.file_id
            self.bytes += file.size
        self.files += 1
        self.last = place.shown
        self.entries.append((file.text_name, place.shown))

    def run(self, batches: Iterable[PackedBatch], folders: Iterable[str]) -> ExtractReport:
        for name in folders:
            try:
                self.sink.make_folder(self.placer.place(name, folder=True))
            except ExtractError as error:
                self.fail(error)
        for batch in one_at_a_time(batches):
            stop_if_cancelled(self.cancel, self.what)
            self.batch(batch)
            del batch  # not held while the next one is made
        for file_id, state in list(self.open.items()):
            self.fail(ExtractError(state.place.shown, "its last chunk came in no batch; not written"), file_id)
        for place in reversed(self.folders_made):  # deepest last made first: its times stay as set
            try:
                self.sink.folder_done(place)
            except ExtractError as error:
                self.fail(error)
        return self.report()

    # ---- one batch ---------------------------------------------------------

    def batch(self, batch: PackedBatch) -> None:
        if self.files_total is None and batch.totals is not None:
            self.files_total, self.bytes_total = batch.totals
        stored: List[Tuple[PackedFile, Place]] = []
        duplicates: List[Tuple[PackedFile, Place]] = []
        links: List[Tuple[PackedFile, Place]] = []
        for file in batch.files:
            taken = self.take(file)
            if taken is None:
                continue
            place, kind = taken
            if kind == "folder":
                try:
                    self.sink.make_folder(place)
                except ExtractError as error:
                    self.fail(error, file.file_id)
                    continue
                self.folders_made.append(place)
                self.done(file, place)
            elif kind in ("symlink", "hardlink"):
                links.append((file, place))
            elif kind == "chunked":
                try:
                    self.sink.start(file, place)
                except ExtractError as error:
                    self.fail(error, file.file_id)
                    continue
                self.open[file.file_id] = _Open(file, place)
            elif kind == "stored":
                stored.append((file, place))
            else:
                duplicates.append((file, place))
        if stored:
            for (file, place), problem in zip(stored, self.sink.write(batch, stored)):
                if problem is None:
                    self.done(file, place)
                else:
                    self.fail(problem, file.file_id)
        for chunk in batch.chunks:
            stop_if_cancelled(self.cancel, self.what)
            self.chunk(batch, chunk)
        self.write_duplicates(duplicates)
        for file, place in links:
            self.link(file, place)
        self.sink.batch_done()
        if self.progress is not None:
            self.progress(Progress(self.files, self.files_total, self.bytes, self.bytes_total, self.last))

    def take(self, file: PackedFile) -> Optional[Tuple[Place, str]]:
        """The record's place and kind ("stored", "chunked", "duplicate"); None when refused."""
        shown = file.text_name
        taking_back = file.status == ReadStatus.FILE_NOT_READ and file.file_id in self.open
        if file.file_id in self.seen and not taking_back:
            self.fail(ExtractError(shown, f"has the id {file.file_id} of an earlier member; not taken"))
            return None
        self.seen.add(file.file_id)
        if file.status == ReadStatus.FILE_NOT_READ:  # also the record that takes back a chunked file
            self.fail(ExtractError(shown, "is not in the archive: it could not be read when it was packed"),
                      file.file_id)
            return None
        if file.kind != "file":
            return self.take_entry(file, shown)
        if file.chunked and (file.status != ReadStatus.FILE_STORED or file.duplicate_of != -1):
            self.fail(ExtractError(shown, "is marked chunked, but its record is not a stored file's"), file.file_id)
            return None
        if file.status == ReadStatus.FILE_DUPLICATE and (file.duplicate_of == file.file_id
                                                         or file.duplicate_of not in self.seen):
            self.fail(ExtractError(shown, f"is a duplicate of file {file.duplicate_of}, whose record does not "
                                          f"come before it"), file.file_id)
            return None
        place = self.placed(file, shown)
        if place is None:
            return None
        if file.chunked:
            return place, "chunked"
        return place, "stored" if file.stored else "duplicate"

    def placed(self, file: PackedFile, shown: str, folder: bool = False) -> Optional[Place]:
        try:
            place = self.placer.place(shown, folder)
        except ExtractError as error:
            self.fail(error, file.file_id)
            return None
        if file.kind == "file":
            self.taken_names.add(self.placer.key_of(shown))
        owner = (file.uid, file.gid, file.uname, file.gname) if self.owners else None
        return place._replace(mode=filtered_mode(file.kind, file.mode, self.filter), mtime_ns=file.mtime_ns,
                              owner=owner)

    def take_entry(self, file: PackedFile, shown: str) -> Optional[Tuple[Place, str]]:
        """A folder, a symbolic link or a hard link: refused as the filter says, else placed."""
        target = None if file.target is None else (os.fsdecode(file.target) if isinstance(file.target, bytes)
                                                   else file.target)
        if file.kind in ("symlink", "hardlink") and target is None:
            self.fail(ExtractError(shown, "is a link with no target"), file.file_id)
            return None
        if file.kind == "symlink" and self.filter == "data":
            assert target is not None
            problem = link_problem(shown, target, self.placer.windows)
            if problem is not None:
                self.fail(OutsideDestinationError(shown, f"refused: the symbolic link {problem}", errno.ELOOP),
                          file.file_id)
                return None
        if file.kind == "hardlink":
            assert target is not None
            if self.placer.key_of(target) not in self.taken_names:
                self.fail(ExtractError(shown, f"is a hard link to {target!r}, which was not written before it in "
                                              f"this extraction"), file.file_id)
                return None
        place = self.placed(file, shown, folder=file.kind == "folder")
        return None if place is None else (place, file.kind)

    def link(self, file: PackedFile, place: Place) -> None:
        assert file.target is not None
        target = os.fsdecode(file.target) if isinstance(file.target, bytes) else file.target
        try:
            if file.kind == "symlink":
                self.sink.symlink(place, target, self.placer.names_folder(file.text_name, target))
            else:
                first = self.by_name.get(self.placer.key_of(target))
                if first is None:
                    raise ExtractError(place.shown, f"is a hard link to {target!r}, which was not written before "
                                                    f"it in this extraction")
                self.sink.hardlink(place, first)
        except ExtractError as error:
            self.fail(error, file.file_id)
            return
        self.done(file, place)

    def chunk(self, batch: PackedBatch, chunk: PackedChunk) -> None:
        state = self.open.get(chunk.file_id)
        if state is None:
            if chunk.file_id not in self.skipped:
                self.fail(ExtractError(f"file {chunk.file_id}", "has a chunk but no open record before it"),
                          chunk.file_id)
            return
        if chunk.number != state.next_index or chunk.file_offset != state.done:
            self.fail(ExtractError(state.place.shown, f"its chunk {chunk.number} comes out of order"), chunk.file_id)
            return
        data = batch.data[chunk.data_offset:chunk.data_offset + chunk.length]
        try:
            self.sink.append(chunk.file_id, data)
        except ExtractError as error:
            self.fail(error, chunk.file_id)
            return
        state.crc = self.library.fast_crc32(data, state.crc)
        state.done += chunk.length
        state.next_index += 1
        if chunk.crc is None:
            return
        file = state.file
        if (state.done, state.crc) != (file.size, chunk.crc):
            self.fail(ExtractError(state.place.shown, f"its chunks hold {state.done} bytes of CRC-32 {state.crc:08x}, "
                                                      f"not {file.size} of {chunk.crc:08x}; not written"), file.file_id)
            return
        del self.open[file.file_id]
        try:
            self.sink.finish(file.file_id, chunk.crc)
        except ExtractError as error:
            self.fail(error, file.file_id)
            return
        self.done(file._replace(crc=chunk.crc), state.place)

    def write_duplicates(self, duplicates: List[Tuple[PackedFile, Place]]) -> None:
        group: List[Tuple[PackedFile, Place, int]] = []
        in_group: Set[int] = set()
        for file, place in duplicates:
            if file.duplicate_of in in_group:  # its first copy is written before it is read back
                self.flush(group)
                group, in_group = [], set()
            first = self.written.get(file.duplicate_of)
            if first is None:
                self.fail(ExtractError(place.shown, f"is a duplicate of file {file.duplicate_of}, which was not "
                                                    f"written before it in this extraction"), file.file_id)
                continue
            if first != (file.size, file.crc):
                self.fail(ExtractError(place.shown, f"is a duplicate of file {file.duplicate_of}, whose size or "
                                                    f"CRC-32 is another"), file.file_id)
                continue
            group.append((file, place, file.duplicate_of))
            in_group.add(file.file_id)
        self.flush(group)

    def flush(self, group: List[Tuple[PackedFile, Place, int]]) -> None:
        if not group:
            return
        for (file, place, _), problem in zip(group, self.sink.duplicates(group)):
            if problem is None:
                self.done(file, place)
            else:
                self.fail(problem, file.file_id)


def walk(batches: Iterable[PackedBatch], library: Library, placer: Placer, sink: Sink, raising: bool,
         what: str, folders: Iterable[str] = (), progress: Optional[ProgressCallback] = None,
         cancel: Optional[CancelFlag] = None, filter: str = "data", owners: bool = False) -> ExtractReport:
    """Takes `batches` one at a time by the rules above, handing each member to `sink`."""
    return Walk(library, placer, sink, raising, what, progress, cancel, batch_totals(batches), check_filter(filter),
                owners).run(batches, folders)
