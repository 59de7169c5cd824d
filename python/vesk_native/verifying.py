"""verify: every file of packed batches checked as extract would write it, nothing written."""

from __future__ import annotations

from typing import Dict, Iterable, List, Optional, Set, Tuple

from ._convert import ReadableBuffer
from .errors import ExtractError
from .library import Library, library_or_shared
from .options import CancelFlag, ExtractReport, Progress, ProgressCallback, stop_if_cancelled
from .records import PackedBatch, PackedChunk, PackedFile, batch_totals, one_at_a_time
from .results import ReadStatus


def verify(batches: Iterable[PackedBatch], *, progress: Optional[ProgressCallback] = None,
           cancel: Optional[CancelFlag] = None, library: Optional[Library] = None) -> ExtractReport:
    """Checks every file of `batches` as extract would write it, writing nothing.

    Filtered files are decoded in scratch memory, every CRC-32 (of chunked
    files over all their chunks) is compared, and each duplicate's first copy
    must have come before it and be sound. Returns a report whose failures name
    each bad file (ExtractError, `filename` its name).
    """
    checker = _Verifier(library_or_shared(library), progress, cancel, batch_totals(batches))
    for batch in one_at_a_time(batches):
        stop_if_cancelled(cancel, "verify")
        checker.check(batch)
        del batch
    checker.end()
    return ExtractReport(checker.files, checker.bytes, tuple(checker.failures))


class _Verifier:
    def __init__(self, library: Library, progress: Optional[ProgressCallback], cancel: Optional[CancelFlag],
                 totals: Tuple[Optional[int], Optional[int]]) -> None:
        self.library = library
        self.progress = progress
        self.cancel = cancel
        self.files_total, self.bytes_total = totals
        self.sound: Dict[int, Tuple[int, int]] = {}   # file id: size and CRC-32 of a file found sound
        self.partials: Dict[int, List[int]] = {}      # file id: next index, bytes so far, CRC-32 so far
        self.chunked: Dict[int, PackedFile] = {}
        self.failures: List[ExtractError] = []
        self.not_read: Set[int] = set()  # files given up on, whose chunks are no fault of their own
        self.scratch = bytearray()
        self.files = 0
        self.bytes = 0

    def bad(self, file: PackedFile, reason: str) -> None:
        self.failures.append(ExtractError(file.text_name, reason))

    def good(self, file: PackedFile, crc: int) -> None:
        self.sound[file.file_id] = (file.size, crc)
        self.files += 1
        self.bytes += file.size

    def check(self, batch: PackedBatch) -> None:
        data = batch.data
        last: Optional[str] = None
        for file in batch.files:
            last = file.text_name
            if file.status == ReadStatus.FILE_NOT_READ:
                self.partials.pop(file.file_id, None)
                self.chunked.pop(file.file_id, None)
                self.not_read.add(file.file_id)
            elif file.chunked:
                self.partials[file.file_id] = [0, 0, 0]
                self.chunked[file.file_id] = file
            elif file.stored:
                self.check_stored(file, data)
            elif file.status == ReadStatus.FILE_DUPLICATE:
                first = self.sound.get(file.duplicate_of)
                if first is None:
                    self.bad(file, f"is a duplicate of file {file.duplicate_of}, which comes before it in no "
                                   f"batch or is not sound")
                elif first != (file.size, file.crc):
                    self.bad(file, f"is a duplicate of file {file.duplicate_of}, whose size or CRC-32 is another")
                else:
                    self.good(file, file.crc)
        for chunk in batch.chunks:
            stop_if_cancelled(self.cancel, "verify")
            self.check_chunk(chunk, data)
        if self.progress is not None:
            self.progress(Progress(self.files, self.files_total, self.bytes, self.bytes_total, last))

    def check_stored(self, file: PackedFile, data: memoryview) -> None:
        start = file.offset or 0
        piece: ReadableBuffer = data[start:start + file.size]
        if file.filtered:
            if len(self.scratch) < file.size:
                self.scratch = bytearray(file.size)
            view = memoryview(self.scratch)[:file.size]
            view[:] = data[start:start + file.size]
            self.library.native_pe_bcj(view, False)
            piece = view
        crc = self.library.fast_crc32(piece)
        if crc != file.crc:
            self.bad(file, f"its bytes do not match their CRC-32 (expected {file.crc:08x}, "
                           f"found {crc:08x})")
        else:
            self.good(file, crc)

    def check_chunk(self, chunk: PackedChunk, data: memoryview) -> None:
        state = self.partials.get(chunk.file_id)
        file = self.chunked.get(chunk.file_id)
        if file is None:
            if chunk.file_id not in self.not_read:  # as extract finds it
                self.failures.append(ExtractError(f"file {chunk.file_id}", "has a chunk but no record before it"))
                self.not_read.add(chunk.file_id)
            return
        if state is None:
            return
        if chunk.number != state[0] or chunk.file_offset != state[1]:
            del self.partials[chunk.file_id]
            self.bad(file, f"its chunk {chunk.number} comes out of order")
            return
        piece = data[chunk.data_offset:chunk.data_offset + chunk.length]
        state[0] += 1
        state[1] += chunk.length
        state[2] = self.library.fast_crc32(piece, state[2])
        if chunk.crc is not None:
            del self.partials[chunk.file_id]
            if (state[1], state[2]) != (file.size, chunk.crc):
                self.bad(file, f"its chunks hold {state[1]} bytes of CRC-32 {state[2]:08x}, not "
                               f"{file.size} of {chunk.crc:08x}")
            else:
                self.good(file, chunk.crc)

    def end(self) -> None:
        for file_id in self.partials:
            self.bad(self.chunked[file_id], "its last chunk came in no batch")
