"""Exceptions raised by the binding.

The library itself reports nothing but return values; every exception here is
raised by the binding, either when the library cannot be loaded or before a call
that would hand the library memory it must not touch.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Sequence, Tuple, cast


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


class Cancelled(VeskError):
    """``pack``, ``extract`` or ``verify`` stopped because its `cancel` was set."""


class FileError(VeskError, OSError):
    """One file failed in ``pack``, ``extract`` or ``verify``.

    ``filename`` is the file's path (or its name in the archive) and
    ``strerror`` what happened to it; ``errno`` is the system's error number
    when the system named one, else None. An error with a number is also the
    built-in OSError subclass for it: a PackError for ENOENT is a
    FileNotFoundError, one for EACCES a PermissionError, and so on.
    """

    def __new__(cls, path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes", reason: str,
                error_number: Optional[int] = None) -> "FileError":
        # OSError takes its fields in __new__ when a subclass defines __new__.
        name = os.fspath(path)
        text = os.fsdecode(name) if isinstance(name, bytes) else name
        make: Any = OSError.__new__
        return cast(FileError, make(_with_builtin(cls, error_number), error_number, reason, text))

    def __str__(self) -> str:
        return f"{self.filename}: {self.strerror}"

    def __reduce__(self) -> Tuple[Any, Tuple[Any, ...]]:
        return _remake, (_plain(type(self)), self.filename, self.strerror, self.errno)


class PackError(FileError):
    """A file could not be packed: not found, unreadable, too large, or changed while read."""


class ExtractError(FileError):
    """A file could not be written back, or its bytes did not match their CRC-32."""


class OutsideDestinationError(ExtractError):
    """A member was refused because a folder on its way is a symbolic link or a
    junction (planted in DEST, or made by a racing program), which extract does
    not follow; ``errno`` is ELOOP. Nothing was written for it."""


_combined: Dict[Tuple[type, type], type] = {}


def _with_builtin(cls: type, error_number: Optional[int]) -> type:
    """`cls` joined with the OSError subclass that Python gives `error_number`
    (FileNotFoundError for ENOENT, ...), made once per pair; `cls` when there is none."""
    if error_number is None:
        return cls
    builtin = type(OSError(error_number, ""))
    if builtin is OSError or issubclass(cls, builtin):
        return cls
    key = (cls, builtin)
    if key not in _combined:
        _combined[key] = type(cls.__name__, (cls, builtin), {"__module__": cls.__module__,
                                                               "__qualname__": cls.__qualname__})
    return _combined[key]


def _plain(cls: type) -> type:
    """The binding's own class of a combined one."""
    return next(base for base in cls.__mro__ if base.__module__ == __name__ and base not in _combined.values())


def _remake(cls: Any, filename: str, reason: str, error_number: Optional[int]) -> FileError:
    error: FileError = cls(filename, reason, error_number)
    return error


def describe_os_error(error: Optional[BaseException]) -> str:
    """A one-line reason for a failed load, with the OS's own message."""
    if error is None:
        return "no such file"
    text = str(error).strip()
    return text or type(error).__name__
