"""Statuses, result codes and the result records of the batch calls."""

from __future__ import annotations

from enum import IntEnum
from typing import NamedTuple, Optional, Tuple


class ReadStatus(IntEnum):
    """Per-file status that ``batch_read_files`` reports (values of the C enum)."""

    FILE_NOT_READ = 0
    """Not opened, not read whole, or the first file that did not fit."""
    FILE_STORED = 1
    """Packed as read; every laid-out empty file has this status."""
    FILE_STORED_FILTERED = 2
    """Packed, and the PE-aware filter converted at least one section."""
    FILE_DUPLICATE = 3
    """Same contents as a file registered earlier in the table; not packed."""


#: The statuses of a file whose bytes are in the packed region.
STORED_STATUSES = (ReadStatus.FILE_STORED, ReadStatus.FILE_STORED_FILTERED)


class WriteResult(IntEnum):
    """Result of ``batch_write_files`` (values of the C enum)."""

    WRITE_OK = 0
    WRITE_CRC_MISMATCH = -2
    WRITE_OPEN_FAILED = -3
    WRITE_IO_FAILED = -4


class ReadFileResult(NamedTuple):
    """What ``read_batch`` found for one laid-out file."""

    status: ReadStatus
    crc: int
    """CRC-32 of the bytes as read (before any filter); 0 when not read."""
    duplicate_of: int
    """For a duplicate, the file id of the earlier file; otherwise -1."""
    offset: Optional[int]
    """Where a stored file's bytes begin in the packed region; None otherwise."""

    @property
    def stored(self) -> bool:
        """True when the file's bytes are in the packed region."""
        return self.status in STORED_STATUSES

    @property
    def filtered(self) -> bool:
        """True when the packed bytes carry the PE-aware filter."""
        return self.status == ReadStatus.FILE_STORED_FILTERED


class ReadBatchResult(NamedTuple):
    """What ``read_batch`` returns."""

    packed: int
    """Number of bytes packed at the start of the buffer."""
    files: Tuple[ReadFileResult, ...]
    """One entry per laid-out file, in batch order. Files from index
    ``len(files)`` on did not fit into the capacity and were not read."""

    @property
    def laid_out(self) -> int:
        """Number of files that fitted into the capacity."""
        return len(self.files)


class WriteBatchResult(NamedTuple):
    """What ``write_batch`` returns."""

    result: WriteResult
    failed_index: int
    """Index of the file whose failure is reported, or -1."""
    actual_crc: int
    """For ``WRITE_CRC_MISMATCH``, the CRC-32 that the failing file's bytes have; else 0."""

    @property
    def ok(self) -> bool:
        return self.result == WriteResult.WRITE_OK


class LargeFileResult(NamedTuple):
    """What ``check_large_file_dedup`` returns."""

    duplicate: bool
    """True when an earlier file (of id 0 or more) had the same contents."""
    crc: int
    """The file's CRC-32 once it was read whole; 0 after any failure."""
    duplicate_of: int
    """The earlier file's id, or -1."""
