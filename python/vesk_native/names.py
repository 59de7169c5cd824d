"""Names of packed files, and paths as the system is handed them.

A file's name is its path relative to the pack's root with ``/`` between its
parts. ``pack`` makes names; ``extract(into=...)`` checks each name before it
joins it to the destination folder, so that no name can reach outside it or
mean something else on Windows than it says. On Windows every path that the
binding hands the library or ``os`` is first turned into its ``\\\\?\\`` form, in
which ``x.`` and ``aux.txt`` are the files they name and no 260-unit limit holds.
"""

from __future__ import annotations

import ntpath
import os
import posixpath
import re
from typing import Any, Callable, Iterable, List, Optional, Union

from ._convert import IS_WINDOWS, PathArg

Name = Union[str, bytes]

# Device names that Windows takes for devices in any folder, with any extension.
_DEVICE = re.compile(r"(?:CON|PRN|AUX|NUL|CONIN\$|CONOUT\$|COM[0-9\u00b9\u00b2\u00b3]|LPT[0-9\u00b9\u00b2\u00b3])",
                     re.IGNORECASE)
_WINDOWS_FORBIDDEN = set('<>:"|?*') | {chr(code) for code in range(32)}
_DRIVE = re.compile(r"[A-Za-z]:")


def name_of(path: PathArg, root: Optional[PathArg], windows: bool = IS_WINDOWS) -> Name:
    """The name under which `path` is packed: relative to `root` when given,
    else the path as given; ``/`` between parts. Bytes stay bytes.

    Raises ValueError when `path` does not lie inside `root`.
    """
    value = os.fspath(path)
    text = os.fsdecode(value)
    if root is None:
        name = text.replace("\\", "/") if windows else text
    else:
        base = os.fsdecode(os.fspath(root))
        inside, outer = _absolute_parts(text, windows), _absolute_parts(base, windows)
        fold: Callable[[str], str] = str.casefold if windows else (lambda part: part)
        if len(inside) <= len(outer) or [fold(p) for p in inside[:len(outer)]] != [fold(p) for p in outer]:
            raise ValueError(f"{text!r} does not lie inside the root {base!r}")
        name = "/".join(inside[len(outer):])
    return os.fsencode(name) if isinstance(value, bytes) else name


def checked_name(name: Name, windows: bool = IS_WINDOWS) -> Name:
    """A name given with its path, as extract(into=...) will take it; ValueError when it would refuse it."""
    if not isinstance(name, (str, bytes)):
        raise TypeError(f"a name is str or bytes, not {type(name).__name__}")
    problem = name_problem(os.fsdecode(name), windows)
    if problem is not None:
        raise ValueError(f"the name {name!r} {problem}")
    return name


def entries_of(paths: Iterable[Any]) -> List[Any]:
    """The entries given to pack, each a path or a (path, name) pair."""
    found = []
    for entry in paths:
        if isinstance(entry, tuple) and len(entry) != 2:
            raise TypeError("an entry is a path or a (path, name) pair")
        found.append(entry)
    return found


def _absolute_parts(path: str, windows: bool) -> List[str]:
    """The parts of `path` made whole, `.` and `..` resolved as text."""
    whole = native_path(path, True)[4:].split("\\") if windows else \
        posixpath.normpath(os.path.abspath(path)).split("/")
    return [part for part in whole if part]


def name_problem(name: str, windows: bool = IS_WINDOWS) -> Optional[str]:
    """Why `name` may not be joined to a destination folder, or None when it may."""
    if not name:
        return "is empty"
    if "\0" in name:
        return "holds a NUL"
    if name.startswith("/") or (windows and name.startswith("\\")):
        return "is absolute"
    if _DRIVE.match(name):
        return "begins with a drive"
    for part in name_parts(name, windows):
        if part in ("", "."):
            return "has an empty or '.' part"
        if part == "..":
            return "has a '..' part"
        if windows:
            forbidden = sorted(set(part) & _WINDOWS_FORBIDDEN)
            if forbidden:
                return f"holds {forbidden[0]!r}, which Windows does not take in a name"
            if part[-1] in ". ":
                return "has a part that ends in a dot or a space, which Windows drops"
            if _DEVICE.fullmatch(part.split(".")[0].rstrip(" ")):
                return f"has the part {part!r}, which Windows takes for a device"
    return None


def name_parts(name: str, windows: bool = IS_WINDOWS) -> List[str]:
    return re.split(r"[\\/]" if windows else "/", name)


def native_path(path: str, windows: bool = IS_WINDOWS, cwd: Optional[str] = None) -> str:
    """`path` as the binding hands it to the system: unchanged off Windows; on
    Windows whole and in ``\\\\?\\`` form, ``.`` and ``..`` parts resolved here,
    as the system resolves none in that form and changes nothing else."""
    if not windows or path.startswith("\\\\?\\"):
        return path
    drive, rest = ntpath.splitdrive(path.replace("/", "\\"))
    if not drive or not rest.startswith("\\"):
        here = cwd if cwd is not None else os.getcwd()
        here_drive, here_rest = ntpath.splitdrive(here)
        if not drive:
            drive = here_drive
            rest = rest if rest.startswith("\\") else here_rest + "\\" + rest
        elif drive.upper() == here_drive.upper():
            rest = here_rest + "\\" + rest
        else:
            rest = "\\" + rest
    parts: List[str] = []
    for part in rest.split("\\"):
        if part in ("", "."):
            continue
        if part == "..":
            if parts:
                parts.pop()
            continue
        parts.append(part)
    if drive.startswith("\\\\"):
        return "\\\\?\\UNC\\" + drive[2:] + "".join("\\" + p for p in parts)
    return "\\\\?\\" + drive + "\\" + "\\".join(parts)


def destination_key(path: str, windows: bool = IS_WINDOWS) -> str:
    """What two destinations share when they are one file: on Windows the
    whole path ignoring case."""
    whole = native_path(path, windows) if windows else posixpath.normpath(os.path.abspath(path))
    return whole.casefold() if windows else whole
