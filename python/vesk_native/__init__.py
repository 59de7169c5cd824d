"""Python binding of vesk_native, the VESK Archiver's native library (ctypes, stdlib only).

    import vesk_native
    lib = vesk_native.load()                    # beside the package, then the build tree
    crc = lib.fast_crc32(b"123456789")          # 0xCBF43926
    with lib.dedup_table() as table:
        batch = lib.read_batch(paths, sizes, buffer, dedup_flags=[1] * len(paths), table=table)
    lib.create_dirs(folders)
    outcome = lib.write_batch(paths, sizes, offsets, crcs, buffer)

    # Or the batching done for you: batches that fit a buffer, files of any size
    # in chunks, one dedup table, records to store, extraction in bounded memory,
    # folders and links as entries with their metadata, as tarfile does.
    for batch in vesk_native.pack(vesk_native.walk(source), cancel=stop, progress=show):
        archive.add(batch.to_bytes(), batch.data)
        del batch
    vesk_native.extract(archive.batches(), into=target)       # filter="data", as tarfile's

Paths may be str, bytes or os.PathLike; they reach the library as NUL-terminated
UTF-16. Buffers (bytearray, writable memoryview, mmap, ctypes arrays) are used
in place, never copied, so filters and batch calls change the caller's memory;
read-only ones (bytes, read-only memoryview and mmap) are read in place where
the library only reads.
Misuse (arrays of unequal length, a buffer too small for the capacity or for an
offset plus size, a closed table) raises before the library is called.
"""

from __future__ import annotations

from ._convert import PathArg, ReadableBuffer, WritableBuffer
from ._version import __version__
from .dedup import DedupTable
from .errors import (BatchTooSmallError, Cancelled, ClosedTableError, ExtractError, FileError,
                     LibraryLoadError, MissingExportError, OutsideDestinationError, PackError, TableBusyError, VeskError)
from .entries import Entry, walk
from .extracting import extract
from .library import Library, load
from .loader import LIBRARY_FILE_NAME, PROTOTYPES, default_search_paths
from .names import name_problem
from .options import CancelFlag, ErrorMode, ExtractReport, Progress, ProgressCallback
from .packing import BATCH_BYTES, is_pe_name, pack
from .records import KINDS, PackedBatch, PackedChunk, PackedFile
from .results import (LargeFileResult, ReadBatchResult, ReadFileResult, ReadStatus,
                      WriteBatchResult, WriteResult)
from .verifying import verify
from .walking import FILTERS

__all__ = [
    "BATCH_BYTES", "BatchTooSmallError", "Entry", "FILTERS", "KINDS", "CancelFlag", "Cancelled", "ClosedTableError", "DedupTable",
    "EXPORTS", "ErrorMode", "ExtractError", "ExtractReport", "FileError", "LIBRARY_FILE_NAME",
    "LargeFileResult", "Library", "LibraryLoadError", "MissingExportError", "OutsideDestinationError", "PackError", "PackedBatch",
    "PackedChunk", "PackedFile", "Progress", "ProgressCallback", "ReadBatchResult", "ReadFileResult",
    "ReadStatus", "ReadableBuffer", "TableBusyError", "VeskError", "WritableBuffer",
    "WriteBatchResult", "WriteResult", "__version__", "default_search_paths", "extract",
    "is_pe_name", "load", "name_problem", "pack", "verify", "walk",
]

#: The names of the library's twelve exports.
EXPORTS = tuple(PROTOTYPES)
