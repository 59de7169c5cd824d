"""Exceptions raised by the binding.

The library itself reports nothing but return values; every exception here is
raised by the binding, either when the library cannot be loaded or before a call
that would hand the library memory it must not touch.
"""

from __future__ import annotations

import os
from typing import Optional, Sequence, Tuple


class VeskError(Exception):
    """Base class of the binding's own exceptions."""


class LibraryLoadError(VeskError, OSError):
    """The shared library could not be found or loaded.

    ``attempts`` holds one ``(path, reason)`` pair per place that was tried, in
    the order tried; the message lists them all.
    """

    def __init__(self, attempts: Sequence[Tuple[str, str]]) -> None:
        self.attempts = tuple(attempts)
        lines = "\n".join(f"  {path}: {reason}" for path, reason in self.attempts)
        super().__init__(f"cannot load the vesk_native library; tried:\n{lines}")


class MissingExportError(VeskError, AttributeError):
    """The loaded library does not export a function that was called."""

    def __init__(self, name: str, library_path: "os.PathLike[str] | str") -> None:
        self.name = name
        self.library_path = os.fspath(library_path)
        super().__init__(f"{self.library_path} does not export {name}")


class ClosedTableError(VeskError, ValueError):
    """A DedupTable was used after close()."""


class TableBusyError(VeskError, RuntimeError):
    """A DedupTable was used by two threads at once; the library's tables have no lock."""


class BatchTooSmallError(VeskError, ValueError):
    """``read_batch`` was given a capacity that not even the batch's first file fits."""


class FileError(VeskError, OSError):
    """One file failed in ``pack`` or ``extract``.

    ``filename`` is the file's path and ``strerror`` what happened to it;
    ``errno`` is the system's error number when the system named one, else None.
    """

    def __init__(self, path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes", reason: str,
                 error_number: Optional[int] = None) -> None:
        name = os.fspath(path)
        super().__init__(error_number, reason, os.fsdecode(name) if isinstance(name, bytes) else name)

    def __str__(self) -> str:
        return f"{self.filename}: {self.strerror}"


class PackError(FileError):
    """A file could not be packed: not found, unreadable, too large, or changed while read."""


class ExtractError(FileError):
    """A file could not be written back, or its bytes did not match their CRC-32."""


def describe_os_error(error: Optional[BaseException]) -> str:
    """A one-line reason for a failed load, with the OS's own message."""
    if error is None:
        return "no such file"
    text = str(error).strip()
    return text or type(error).__name__
