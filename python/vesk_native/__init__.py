"""Python binding of vesk_native, the VESK Archiver's native library (ctypes, stdlib only).

    import vesk_native
    lib = vesk_native.load()                    # beside the package, then the build tree
    crc = lib.fast_crc32(b"123456789")          # 0xCBF43926
    with lib.dedup_table() as table:
        batch = lib.read_batch(paths, sizes, buffer, dedup_flags=[1] * len(paths), table=table)
    lib.create_dirs(folders)
    outcome = lib.write_batch(paths, sizes, offsets, crcs, buffer)

Paths may be str, bytes or os.PathLike; they reach the library as NUL-terminated
UTF-16. Buffers (bytearray, writable memoryview, ctypes arrays) are used in
place, never copied, so filters and batch calls change the caller's memory.
Misuse (arrays of unequal length, a buffer too small for the capacity or for an
offset plus size, a closed table) raises before the library is called.
"""

from __future__ import annotations

import os
from typing import Optional, Union

from .dedup import DedupTable
from .errors import (ClosedTableError, LibraryLoadError, MissingExportError, TableBusyError,
                     VeskError)
from .library import Library
from .loader import LIBRARY_FILE_NAME, PROTOTYPES, candidate_paths, default_search_paths, open_library
from .results import (LargeFileResult, ReadBatchResult, ReadFileResult, ReadStatus,
                      WriteBatchResult, WriteResult)

__all__ = [
    "ClosedTableError", "DedupTable", "EXPORTS", "LIBRARY_FILE_NAME", "LargeFileResult",
    "Library", "LibraryLoadError", "MissingExportError", "ReadBatchResult", "ReadFileResult",
    "ReadStatus", "TableBusyError", "VeskError", "WriteBatchResult", "WriteResult",
    "default_search_paths", "load",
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
