"""PackedFile, PackedChunk and PackedBatch: what pack makes, what an archive stores,
and the batch's records as bytes.

Records layout (little-endian), version 2 (version 1, read still, in brackets).
A header of 40 bytes (24):

    0   4  magic b"VSKR"
    4   1  version, 2 (1)
    5   3  zero
    8   4  u32 number of file records
    12  4  u32 number of chunk records
    16  8  u64 length of the payload (``batch.data``)
    24  8  u64 files of the whole pack (all ones: not known)     (not in 1)
    32  8  u64 bytes of the whole pack (all ones: not known)     (not in 1)

then each file record, 70 bytes (34) and its strings:

    0   4  i32 file id          (its position in the paths of its pack() call)
    4   4  i32 duplicate of     (the first copy's id, or -1)
    8   8  u64 size
    16  8  u64 offset in the payload (all ones: none)
    24  4  u32 CRC-32           (of the bytes before any filter; 0 for a chunked file)
    28  1  u8 status            (ReadStatus)
    29  1  u8 flags             (1: chunked, 2: the name is bytes, 4: it has metadata,
                                 8: the link target is bytes)
    30  4  u32 length of the name
    -- version 2 only:
    34  1  u8 kind              (0 file, 1 folder, 2 symbolic link, 3 hard link)
    35  3  zero
    38  4  u32 mode             (st_mode's permission and set-id bits)
    42  8  i64 modification time, seconds since 1970 (before it: negative)
    50  4  u32 and nanoseconds (0 to 999,999,999)
    54  4  u32 owner (all ones: none)
    58  4  u32 group (all ones: none)
    62  2  u16 length of the owner's name
    64  2  u16 length of the group's name
    66  4  u32 length of the link target (a symbolic link's, or a hard link's first name)
    --
    .   .  the name, then the link target, the owner's name and the group's name,
           each encoded as os.fsencode encodes it (UTF-8; undecodable bytes as they
           were on POSIX, lone surrogates as their 3 bytes on Windows)

then each chunk record, 40 bytes:

    0   4  i32 file id
    4   4  u32 number           (0, 1, ... in file order)
    8   8  u64 offset in the file
    16  8  u64 length
    24  8  u64 offset in the payload
    32  4  u32 CRC-32 of the whole file (the last chunk only, else 0)
    36  1  u8 flags             (1: the last chunk)
    37  3  zero
"""

from __future__ import annotations

import os
import struct
from typing import Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from ._convert import PathArg, ReadableBuffer
from .errors import PackError
from .names import Name
from .results import STORED_STATUSES, ReadStatus

_MAGIC = b"VSKR"
RECORDS_VERSION = 2
_HEADER_1 = struct.Struct("<4sB3xIIQ")
_HEADER = struct.Struct("<4sB3xIIQQQ")
_FILE = struct.Struct("<iiQQIBBI")
_META = struct.Struct("<B3xIqIIIHHI")
_CHUNK = struct.Struct("<iIQQQIB3x")
_NO_OFFSET = _UNKNOWN = 0xFFFFFFFFFFFFFFFF
_NO_ID = 0xFFFFFFFF
_CHUNKED, _BYTES_NAME, _HAS_META, _BYTES_TARGET, _LAST = 1, 2, 4, 8, 1

#: The kinds of entry, as a record stores them.
KINDS = ("file", "folder", "symlink", "hardlink")


class PackedFile(NamedTuple):
    """What packing made of one file."""

    file_id: int
    """The file's position in the paths given to its ``pack`` call; ids are per call."""
    name: Name
    """Its path relative to the pack's root, ``/`` between parts (bytes for a bytes path)."""
    size: int
    status: ReadStatus
    crc: int
    """CRC-32 of the file's bytes (before any filter); 0 when not read, and for a
    chunked file, whose CRC-32 its last chunk carries."""
    duplicate_of: int
    """For a duplicate, the id of the file whose bytes it shares; else -1."""
    offset: Optional[int]
    """Where a stored file's bytes begin in its batch's payload; None otherwise."""
    chunked: bool = False
    """Stored as PackedChunks that follow in this batch and the next ones."""
    path: Optional[PathArg] = None
    """The path it was packed from (not kept in the records)."""
    error: Optional[PackError] = None
    """Why the file was not packed (only with errors="report")."""
    kind: str = "file"
    """"file", "folder", "symlink" or "hardlink" (one of KINDS)."""
    mode: Optional[int] = None
    """Permission and set-id bits (st_mode & 0o7777); None when not recorded (version 1)."""
    mtime_ns: Optional[int] = None
    """Modification time in nanoseconds since 1970; None when not recorded."""
    uid: Optional[int] = None
    gid: Optional[int] = None
    uname: Optional[str] = None
    gname: Optional[str] = None
    target: Optional[Name] = None
    """A symbolic link's target, or a hard link's first member's name."""

    @property
    def stored(self) -> bool:
        return self.status in STORED_STATUSES

    @property
    def filtered(self) -> bool:
        return self.status == ReadStatus.FILE_STORED_FILTERED

    @property
    def text_name(self) -> str:
        """The name as text (a bytes name decoded as the file system decodes it)."""
        return os.fsdecode(self.name) if isinstance(self.name, bytes) else self.name


class PackedChunk(NamedTuple):
    """One piece of a file larger than the batch buffer; never filtered."""

    file_id: int
    number: int
    """0, 1, ... in file order."""
    file_offset: int
    length: int
    data_offset: int
    """Where its bytes begin in its batch's payload."""
    crc: Optional[int] = None
    """The whole file's CRC-32, on the last chunk only."""

    @property
    def last(self) -> bool:
        return self.crc is not None


class PackedBatch:
    """One packed batch: its payload `buffer` (stored files' and chunks' bytes),
    a PackedFile for every file it accounts for, and its PackedChunks.

    Nothing in the binding changes a batch once made: extract and verify decode
    filtered files in scratch memory of their own.
    """

    def __init__(self, buffer: ReadableBuffer, files: Sequence[PackedFile],
                 chunks: Sequence[PackedChunk] = (), totals: Optional[Tuple[int, int]] = None) -> None:
        self.buffer = buffer
        self.files = tuple(files)
        self.chunks = tuple(chunks)
        self.totals = totals
        """The whole pack's files and bytes, as pack's first pass found them; None when not known."""

    @property
    def packed(self) -> int:
        """Length of the payload in bytes."""
        return memoryview(self.buffer).nbytes

    @property
    def data(self) -> memoryview:
        """The payload (a view of the buffer, no copy): what an archive stores beside the records."""
        return memoryview(self.buffer).cast("B")

    def __repr__(self) -> str:
        return f"<PackedBatch {len(self.files)} files, {len(self.chunks)} chunks, {self.packed} bytes packed>"

    def to_bytes(self) -> bytes:
        """The batch's records in the layout above (version 2); the payload is ``data``."""
        files, size = self.totals if self.totals is not None else (_UNKNOWN, _UNKNOWN)
        parts = [_HEADER.pack(_MAGIC, RECORDS_VERSION, len(self.files), len(self.chunks), self.packed, files, size)]
        for file in self.files:
            name = os.fsencode(file.name)
            target = b"" if file.target is None else os.fsencode(file.target)
            uname, gname = (os.fsencode(n or "") for n in (file.uname, file.gname))
            meta = file.mode is not None and file.mtime_ns is not None
            flags = (_CHUNKED if file.chunked else 0) | (_BYTES_NAME if isinstance(file.name, bytes) else 0) | \
                (_HAS_META if meta else 0) | (_BYTES_TARGET if isinstance(file.target, bytes) else 0)
            offset = _NO_OFFSET if file.offset is None else file.offset
            parts.append(_FILE.pack(file.file_id, file.duplicate_of, file.size, offset, file.crc,
                                    int(file.status), flags, len(name)))
            seconds, nanoseconds = divmod(file.mtime_ns or 0, 1_000_000_000)
            parts.append(_META.pack(KINDS.index(file.kind), file.mode or 0, seconds, nanoseconds,
                                    _NO_ID if file.uid is None else file.uid, _NO_ID if file.gid is None else file.gid,
                                    len(uname), len(gname), len(target)))
            parts += [name, target, uname, gname]
        for chunk in self.chunks:
            parts.append(_CHUNK.pack(chunk.file_id, chunk.number, chunk.file_offset, chunk.length,
                                     chunk.data_offset, chunk.crc or 0, _LAST if chunk.last else 0))
        return b"".join(parts)

    @classmethod
    def from_bytes(cls, records: bytes, payload: ReadableBuffer) -> "PackedBatch":
        """The batch again, from ``to_bytes()`` (version 2 or 1) and the stored
        payload (used in place, never changed). Raises ValueError for records
        that are damaged or do not fit the payload."""
        length = memoryview(payload).nbytes
        files, chunks, totals = _parse(records, length)
        return cls(payload, files, chunks, totals)

    @staticmethod
    def entries(records: bytes) -> Tuple[PackedFile, ...]:
        """The batch's entries (names, kinds, sizes, metadata) from its records
        alone, no payload needed: a listing. Raises ValueError as from_bytes does."""
        return tuple(_parse(records, None)[0])

    @staticmethod
    def pack_totals(records: bytes) -> Optional[Tuple[int, int]]:
        """The whole pack's files and bytes from a batch's records, when they are known."""
        return _parse(records, None)[2]


def _parse(records: bytes, length: Optional[int]
           ) -> Tuple[List[PackedFile], List[PackedChunk], Optional[Tuple[int, int]]]:
    view = memoryview(records).cast("B")
    if view.nbytes < _HEADER_1.size:
        raise ValueError("records: shorter than their header")
    magic, version, file_count, chunk_count, packed = _HEADER_1.unpack_from(view)
    if magic != _MAGIC:
        raise ValueError("records: not a batch's records (wrong magic)")
    if version not in (1, RECORDS_VERSION):
        raise ValueError(f"records: version {version}, this binding reads 1 and {RECORDS_VERSION}")
    totals: Optional[Tuple[int, int]] = None
    place = _HEADER_1.size
    if version == 2:
        if view.nbytes < _HEADER.size:
            raise ValueError("records: shorter than their header")
        files_total, bytes_total = _HEADER.unpack_from(view)[5:]
        totals = None if _UNKNOWN in (files_total, bytes_total) else (files_total, bytes_total)
        place = _HEADER.size
    if length is not None and packed != length:
        raise ValueError(f"records: for a payload of {packed} bytes, given {length}")
    files: List[PackedFile] = []
    for _ in range(file_count):
        file, place = _read_file(view, place, packed, version)
        files.append(file)
    chunks: List[PackedChunk] = []
    for _ in range(chunk_count):
        chunk, place = _read_chunk(view, place, packed)
        chunks.append(chunk)
    if place != view.nbytes:
        raise ValueError(f"records: {view.nbytes - place} bytes past the last record")
    return files, chunks, totals


def _read_file(view: memoryview, place: int, payload: int, version: int) -> Tuple[PackedFile, int]:
    if place + _FILE.size > view.nbytes:
        raise ValueError("records: a file record is cut short")
    file_id, duplicate_of, size, offset, crc, status, flags, name_length = _FILE.unpack_from(view, place)
    place += _FILE.size
    kind, mode, seconds, nanoseconds, uid, gid, uname_length, gname_length, target_length = 0, 0, 0, 0, \
        _NO_ID, _NO_ID, 0, 0, 0
    if version == 2:
        if place + _META.size > view.nbytes:
            raise ValueError("records: a file record is cut short")
        kind, mode, seconds, nanoseconds, uid, gid, uname_length, gname_length, target_length = \
            _META.unpack_from(view, place)
        place += _META.size
    if place + name_length + target_length + uname_length + gname_length > view.nbytes:
        raise ValueError(f"records: the name of file {file_id} is cut short")
    raw = bytes(view[place:place + name_length])
    place += name_length
    raw_target = bytes(view[place:place + target_length])
    place += target_length
    uname = os.fsdecode(bytes(view[place:place + uname_length]))
    place += uname_length
    gname = os.fsdecode(bytes(view[place:place + gname_length]))
    place += gname_length
    if kind >= len(KINDS) or nanoseconds >= 1_000_000_000 or mode > 0o7777:
        raise ValueError(f"records: file {file_id} has a kind, a time or a mode out of range")
    try:
        state = ReadStatus(status)
    except ValueError:
        raise ValueError(f"records: file {file_id} has the status {status}, which is none") from None
    chunked = bool(flags & _CHUNKED)
    where: Optional[int] = None if offset == _NO_OFFSET else offset
    known = _CHUNKED | _BYTES_NAME | (_HAS_META | _BYTES_TARGET if version == 2 else 0)
    if file_id < 0 or duplicate_of < -1 or flags & ~known:
        raise ValueError(f"records: file {file_id} has an id, a first copy or flags out of range")
    entry = KINDS[kind]
    if entry == "file" and state in STORED_STATUSES and not chunked and (where is None or where + size > payload):
        raise ValueError(f"records: the bytes of file {file_id} lie outside the payload")
    name: Name = raw if flags & _BYTES_NAME else os.fsdecode(raw)
    target: Optional[Name] = None
    if entry in ("symlink", "hardlink"):
        target = raw_target if flags & _BYTES_TARGET else os.fsdecode(raw_target)
    meta = bool(flags & _HAS_META)
    return PackedFile(file_id, name, size, state, crc, duplicate_of, where, chunked, kind=entry,
                      mode=mode if meta else None, mtime_ns=seconds * 1_000_000_000 + nanoseconds if meta else None,
                      uid=None if uid == _NO_ID else uid, gid=None if gid == _NO_ID else gid,
                      uname=uname or None, gname=gname or None, target=target), place


def _read_chunk(view: memoryview, place: int, payload: int) -> Tuple[PackedChunk, int]:
    if place + _CHUNK.size > view.nbytes:
        raise ValueError("records: a chunk record is cut short")
    file_id, number, file_offset, length, data_offset, crc, flags = _CHUNK.unpack_from(view, place)
    if data_offset + length > payload or flags & ~_LAST:
        raise ValueError(f"records: chunk {number} of file {file_id} lies outside the payload")
    return PackedChunk(file_id, number, file_offset, length, data_offset, crc if flags & _LAST else None), \
        place + _CHUNK.size


def one_at_a_time(batches: Iterable[PackedBatch]) -> Iterator[PackedBatch]:
    """Each batch, with no reference kept here once the next is asked for."""
    iterator = iter(batches)
    while True:
        try:
            batch = next(iterator)
        except StopIteration:
            return
        yield batch
        del batch


def batch_totals(batches: Iterable[PackedBatch]) -> Tuple[Optional[int], Optional[int]]:
    """The files and bytes that `batches` will write, when it is a sequence; else None, None
    (the first batch's records may say them)."""
    if not isinstance(batches, Sequence):
        return None, None
    entries = [f for b in batches for f in b.files if f.status != ReadStatus.FILE_NOT_READ]
    return len(entries), sum(f.size for f in entries if f.kind == "file")
