"""PackedFile, PackedChunk and PackedBatch: what pack makes, what an archive stores,
and the batch's records as bytes.

Records layout (little-endian), version 1. A header of 24 bytes:

    0   4  magic b"VSKR"
    4   1  version, 1
    5   3  zero
    8   4  u32 number of file records
    12  4  u32 number of chunk records
    16  8  u64 length of the payload (``batch.data``)

then each file record, 34 bytes and its name:

    0   4  i32 file id          (its position in the paths of its pack() call)
    4   4  i32 duplicate of     (the first copy's id, or -1)
    8   8  u64 size
    16  8  u64 offset in the payload (all ones: none)
    24  4  u32 CRC-32           (of the bytes before any filter; 0 for a chunked file)
    28  1  u8 status            (ReadStatus)
    29  1  u8 flags             (1: chunked, 2: the name is bytes)
    30  4  u32 length of the name
    34  .  the name, encoded as os.fsencode encodes it (UTF-8; undecodable bytes
           as they were on POSIX, lone surrogates as their 3 bytes on Windows)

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
RECORDS_VERSION = 1
_HEADER = struct.Struct("<4sB3xIIQ")
_FILE = struct.Struct("<iiQQIBBI")
_CHUNK = struct.Struct("<iIQQQIB3x")
_NO_OFFSET = 0xFFFFFFFFFFFFFFFF
_CHUNKED, _BYTES_NAME, _LAST = 1, 2, 1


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
                 chunks: Sequence[PackedChunk] = ()) -> None:
        self.buffer = buffer
        self.files = tuple(files)
        self.chunks = tuple(chunks)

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
        """The batch's records in the layout above; the payload is ``data``."""
        parts = [_HEADER.pack(_MAGIC, RECORDS_VERSION, len(self.files), len(self.chunks), self.packed)]
        for file in self.files:
            name = os.fsencode(file.name)
            flags = (_CHUNKED if file.chunked else 0) | (_BYTES_NAME if isinstance(file.name, bytes) else 0)
            offset = _NO_OFFSET if file.offset is None else file.offset
            parts.append(_FILE.pack(file.file_id, file.duplicate_of, file.size, offset, file.crc,
                                    int(file.status), flags, len(name)))
            parts.append(name)
        for chunk in self.chunks:
            parts.append(_CHUNK.pack(chunk.file_id, chunk.number, chunk.file_offset, chunk.length,
                                     chunk.data_offset, chunk.crc or 0, _LAST if chunk.last else 0))
        return b"".join(parts)

    @classmethod
    def from_bytes(cls, records: bytes, payload: ReadableBuffer) -> "PackedBatch":
        """The batch again, from ``to_bytes()`` and the stored payload (used in
        place, never changed). Raises ValueError for records that are damaged
        or do not fit the payload."""
        view = memoryview(records).cast("B")
        length = memoryview(payload).nbytes
        if view.nbytes < _HEADER.size:
            raise ValueError("records: shorter than their header")
        magic, version, file_count, chunk_count, packed = _HEADER.unpack_from(view)
        if magic != _MAGIC:
            raise ValueError("records: not a batch's records (wrong magic)")
        if version != RECORDS_VERSION:
            raise ValueError(f"records: version {version}, this binding reads {RECORDS_VERSION}")
        if packed != length:
            raise ValueError(f"records: for a payload of {packed} bytes, given {length}")
        place = _HEADER.size
        files: List[PackedFile] = []
        for _ in range(file_count):
            file, place = _read_file(view, place, length)
            files.append(file)
        chunks: List[PackedChunk] = []
        for _ in range(chunk_count):
            chunk, place = _read_chunk(view, place, length)
            chunks.append(chunk)
        if place != view.nbytes:
            raise ValueError(f"records: {view.nbytes - place} bytes past the last record")
        return cls(payload, files, chunks)


def _read_file(view: memoryview, place: int, payload: int) -> Tuple[PackedFile, int]:
    if place + _FILE.size > view.nbytes:
        raise ValueError("records: a file record is cut short")
    file_id, duplicate_of, size, offset, crc, status, flags, name_length = _FILE.unpack_from(view, place)
    place += _FILE.size
    if place + name_length > view.nbytes:
        raise ValueError(f"records: the name of file {file_id} is cut short")
    raw = bytes(view[place:place + name_length])
    place += name_length
    try:
        state = ReadStatus(status)
    except ValueError:
        raise ValueError(f"records: file {file_id} has the status {status}, which is none") from None
    chunked = bool(flags & _CHUNKED)
    where: Optional[int] = None if offset == _NO_OFFSET else offset
    if file_id < 0 or duplicate_of < -1 or flags & ~(_CHUNKED | _BYTES_NAME):
        raise ValueError(f"records: file {file_id} has an id, a first copy or flags out of range")
    if state in STORED_STATUSES and not chunked and (where is None or where + size > payload):
        raise ValueError(f"records: the bytes of file {file_id} lie outside the payload")
    name: Name = raw if flags & _BYTES_NAME else os.fsdecode(raw)
    return PackedFile(file_id, name, size, state, crc, duplicate_of, where, chunked), place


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
    """The files and bytes that `batches` will write, when it is a sequence; else None, None."""
    if not isinstance(batches, Sequence):
        return None, None
    files = [f for b in batches for f in b.files if f.stored or f.status == ReadStatus.FILE_DUPLICATE]
    return len(files), sum(f.size for f in files)
