"""Finding the shared library and declaring the prototypes of its exports."""

from __future__ import annotations

import ctypes
import os
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from ._convert import IS_WINDOWS, PathArrayPointer, PathPointer
from .errors import LibraryLoadError, describe_os_error

LIBRARY_FILE_NAME = "vesk_native.dll" if IS_WINDOWS else "libvesk_native.so"


class DedupTableStruct(ctypes.Structure):
    """The library's DedupTable; opaque, only ever handled through a pointer."""


#: The handle type of dedup_create's result: its own pointer type, so that no
#: other pointer can be passed where a table is expected.
DedupTablePointer: Any = ctypes.POINTER(DedupTableStruct)

_u8 = ctypes.c_uint8
_u32 = ctypes.c_uint32
_i32 = ctypes.c_int32
_u64 = ctypes.c_uint64
_p = ctypes.POINTER
_bytes = ctypes.c_void_p  # a data buffer: ctypes arrays, bytes and None all pass

#: restype and argtypes of every export, in the order of the C prototypes.
PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "fast_crc32": (_u32, [_bytes, _u64, _u32]),
    "bcj_x86_forward": (None, [_bytes, _u64, _u32]),
    "bcj_x86_reverse": (None, [_bytes, _u64, _u32]),
    "native_pe_bcj": (_i32, [_bytes, _u64, _i32]),
    "delta_forward": (None, [_bytes, _u64, _u32]),
    "delta_reverse": (None, [_bytes, _u64, _u32]),
    "dedup_create": (DedupTablePointer, [_u32]),
    "dedup_destroy": (None, [DedupTablePointer]),
    "check_large_file_dedup": (_i32, [PathPointer, _u64, _i32, DedupTablePointer,
                                      _p(_u32), _p(_i32)]),
    "batch_create_dirs": (_u32, [PathArrayPointer, _u32]),
    "batch_read_files": (_u64, [PathArrayPointer, _p(_u32), _p(_i32), _p(_u8), _p(_u8), _u32,
                                DedupTablePointer, _bytes, _u64,
                                _p(_u32), _p(_i32), _p(_u8)]),
    "batch_write_files": (_i32, [PathArrayPointer, _p(_u32), _p(_u64), _p(_u32), _p(_u8), _u32,
                                 _bytes, _p(_i32), _p(_u32)]),
}


def default_search_paths() -> List[Path]:
    """Where ``load()`` looks when it is given no path, in order.

    Beside the package (in its folder, then in the folder that holds it), then in
    the source tree's build folder. No environment variable is consulted.
    """
    package = Path(__file__).resolve().parent
    build = "windows" if IS_WINDOWS else "native"
    return [
        package / LIBRARY_FILE_NAME,
        package.parent / LIBRARY_FILE_NAME,
        package.parent.parent / "build" / build / "bin" / LIBRARY_FILE_NAME,
    ]


def candidate_paths(path: Union[None, str, "os.PathLike[str]"]) -> List[Path]:
    """The files to try for an explicit `path` (a file, or a folder holding it)."""
    if path is None:
        return default_search_paths()
    given = Path(os.fspath(path))
    return [given / LIBRARY_FILE_NAME] if given.is_dir() else [given]


def open_library(candidates: Sequence[Path]) -> Tuple[ctypes.CDLL, Path]:
    """Loads the first candidate that loads; raises LibraryLoadError naming each one tried."""
    attempts: List[Tuple[str, str]] = []
    for candidate in candidates:
        if not candidate.is_file():
            attempts.append((str(candidate), describe_os_error(None)))
            continue
        try:
            return ctypes.CDLL(str(candidate)), candidate
        except OSError as error:
            attempts.append((str(candidate), describe_os_error(error)))
    raise LibraryLoadError(attempts)


def bind_exports(cdll: ctypes.CDLL) -> Dict[str, Optional[Any]]:
    """Declares every prototype once; an export the library lacks maps to None."""
    bound: Dict[str, Optional[Any]] = {}
    for name, (restype, argtypes) in PROTOTYPES.items():
        try:
            function = getattr(cdll, name)
        except AttributeError:
            bound[name] = None
            continue
        function.restype = restype
        function.argtypes = argtypes
        bound[name] = function
    return bound
