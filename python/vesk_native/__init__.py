"""Python binding of vesk_native, the VESK Archiver's native library (ctypes, stdlib only).

    import vesk_native
    lib = vesk_native.load()                    # beside the package, then the build tree
    crc = lib.fast_crc32(b"123456789")          # 0xCBF43926
    with lib.dedup_table() as table:
        batch = lib.read_batch(paths, sizes, buffer, dedup_flags=[1] * len(paths), table=table)
    lib.create_dirs(folders)
    outcome = lib.write_batch(paths, sizes, offsets, crcs, buffer)

    # Or the batching done for you: batches that fit a buffer, one dedup table,
    # duplicates written from their first copy, progress, errors that name the file.
    batches = list(vesk_native.pack(paths, progress=lambda files, done: ...))
    vesk_native.extract(batches, lambda source: target / Path(source).relative_to(root))

Paths may be str, bytes or os.PathLike; they reach the library as NUL-terminated
UTF-16. Buffers (bytearray, writable memoryview, mmap, ctypes arrays) are used
in place, never copied, so filters and batch calls change the caller's memory;
read-only ones (bytes, read-only memoryview and mmap) are read in place where
the library only reads.
Misuse (arrays of unequal length, a buffer too small for the capacity or for an
offset plus size, a closed table) raises before the library is called.
"""

from __future__ import annotations

import os
import threading
from typing import Callable, Iterable, Iterator, Optional, Sequence, Union

from . import batching
from ._convert import PathArg, ReadableBuffer, WritableBuffer
from ._version import __version__
from .batching import (BATCH_BYTES, ErrorMode, ExtractReport, PackedBatch, PackedFile, Progress,
                       is_pe_name)
from .dedup import DedupTable
from .errors import (BatchTooSmallError, ClosedTableError, ExtractError, FileError, LibraryLoadError,
                     MissingExportError, PackError, TableBusyError, VeskError)
from .library import Library
from .loader import LIBRARY_FILE_NAME, PROTOTYPES, candidate_paths, default_search_paths, open_library
from .results import (LargeFileResult, ReadBatchResult, ReadFileResult, ReadStatus,
                      WriteBatchResult, WriteResult)

__all__ = [
    "BATCH_BYTES", "BatchTooSmallError", "ClosedTableError", "DedupTable", "EXPORTS", "ErrorMode",
    "ExtractError", "ExtractReport", "FileError", "LIBRARY_FILE_NAME", "LargeFileResult", "Library",
    "LibraryLoadError", "MissingExportError", "PackError", "PackedBatch", "PackedFile", "Progress",
    "ReadBatchResult", "ReadFileResult", "ReadStatus", "ReadableBuffer", "TableBusyError",
    "VeskError", "WritableBuffer", "WriteBatchResult", "WriteResult", "__version__",
    "default_search_paths", "extract", "is_pe_name", "load", "pack",
]

#: The names of the library's twelve exports.
EXPORTS = tuple(PROTOTYPES)


def load(path: Union[None, str, "os.PathLike[str]"] = None) -> Library:
    """Loads vesk_native and declares the prototypes of its exports.

    `path` is the library file or the folder that holds it; without it the
    places of ``default_search_paths()`` are tried in order. Raises
    LibraryLoadError, naming every path tried and why it failed.
    """
    cdll, found = open_library(candidate_paths(path))
    return Library(cdll, found)


_default: Optional[Library] = None
_default_lock = threading.Lock()


def _library(library: Optional[Library]) -> Library:
    """The given library, or the one ``load()`` finds, loaded once per process."""
    global _default
    if library is not None:
        return library
    with _default_lock:
        if _default is None:
            _default = load()
        return _default


def pack(paths: Sequence[PathArg], *, sizes: Optional[Sequence[int]] = None,
         buffer_size: int = BATCH_BYTES, dedup: bool = True,
         filter: Optional[Callable[[PathArg], bool]] = is_pe_name,
         progress: Optional[Progress] = None, errors: ErrorMode = "raise",
         library: Optional[Library] = None) -> Iterator[PackedBatch]:
    """Packs `paths` in batches that fit a buffer and yields each PackedBatch.

    One DedupTable, sized for all the files, sees every file, so a repeat of a
    file from any earlier batch is a duplicate (FILE_DUPLICATE, `duplicate_of`
    its first copy's index). A file larger than `buffer_size` becomes a batch of
    its own; one of 4 GiB or more is refused. PE images (by default .exe, .dll,
    .sys: `filter`) go through the PE-aware filter. `progress(files, bytes)` is
    called after each batch. A failing file raises PackError (an OSError that
    names the file and what happened), or with errors="report" becomes a
    PackedFile whose `error` says why. `library` defaults to ``load()``'s.
    """
    return batching.pack(_library(library), paths, sizes=sizes, buffer_size=buffer_size,
                         dedup=dedup, filter=filter, progress=progress, errors=errors)


def extract(batches: Iterable[PackedBatch], destination_of: Callable[[PathArg], PathArg], *,
            folders: Iterable[PathArg] = (), progress: Optional[Progress] = None,
            errors: ErrorMode = "raise", library: Optional[Library] = None) -> ExtractReport:
    """Writes packed batches back, each file to ``destination_of(its path)``.

    Makes the missing folders (and `folders`), writes the stored files through
    write_batch (undoing the filter, verifying each CRC-32), then every
    duplicate from its first copy's bytes. `progress(files, bytes)` after each
    batch. A failing file raises ExtractError, or with errors="report" is
    listed in the returned report while every other file is still written.
    """
    return batching.extract(_library(library), batches, destination_of, folders=folders,
                            progress=progress, errors=errors)

