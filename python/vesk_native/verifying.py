"""verify: the walk that extract takes, with the writes left out."""

from __future__ import annotations

from typing import Iterable, List, Optional, Tuple

from ._convert import ReadableBuffer
from .errors import ExtractError
from .library import Library, library_or_shared
from .options import CancelFlag, ExtractReport, ProgressCallback
from .records import PackedBatch, PackedFile
from .walking import Place, Placer, Sink, walk


def verify(batches: Iterable[PackedBatch], *, filter: str = "data", progress: Optional[ProgressCallback] = None,
           cancel: Optional[CancelFlag] = None, library: Optional[Library] = None) -> ExtractReport:
    """Checks `batches` as extract(batches, into=an empty folder) would take them, writing nothing.

    The same walk as extract's (order, ids, names, duplicates, chunks, links
    and what `filter` refuses, as extract's `filter` does) over
    the same records; filtered files are decoded in scratch memory and every
    CRC-32 (of chunked files over all their chunks) is compared. So a report
    that is ok means that extract, into an empty folder with the default
    options, writes every member unless the system refuses (disk, permissions).
    Returns a report whose failures name each bad member (ExtractError,
    `filename` its name).
    """
    chosen = library_or_shared(library)
    return walk(batches, chosen, Placer(None, None), _Checker(chosen), False, "verify", (), progress, cancel,
                filter)


class _Checker(Sink):
    def __init__(self, library: Library) -> None:
        self.library = library
        self.scratch = bytearray()

    def make_folder(self, place: Place) -> None:
        pass

    def write(self, batch: PackedBatch, members: List[Tuple[PackedFile, Place]]) -> List[Optional[ExtractError]]:
        data = batch.data
        return [self.check(file, place, data) for file, place in members]

    def check(self, file: PackedFile, place: Place, data: memoryview) -> Optional[ExtractError]:
        start = file.offset or 0
        piece: ReadableBuffer = data[start:start + file.size]
        if file.filtered:
            if len(self.scratch) < file.size:
                self.scratch = bytearray()
                self.scratch = bytearray(file.size)
            view = memoryview(self.scratch)[:file.size]
            view[:] = data[start:start + file.size]
            self.library.native_pe_bcj(view, False)
            piece = view
        crc = self.library.fast_crc32(piece)
        if crc != file.crc:
            return ExtractError(place.shown, f"its bytes do not match their CRC-32 (expected {file.crc:08x}, "
                                             f"found {crc:08x}); not written")
        return None

    def start(self, file: PackedFile, place: Place) -> None:
        pass

    def append(self, file_id: int, data: memoryview) -> None:
        pass

    def finish(self, file_id: int, crc: int) -> None:
        pass

    def abandon(self, file_id: int) -> None:
        pass

    def duplicates(self, members: List[Tuple[PackedFile, Place, int]]) -> List[Optional[ExtractError]]:
        return [None] * len(members)

    def symlink(self, place: Place, target: str, to_folder: bool) -> None:
        pass

    def hardlink(self, place: Place, first_id: int) -> None:
        pass

    def folder_done(self, place: Place) -> None:
        pass
