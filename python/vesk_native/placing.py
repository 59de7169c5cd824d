"""Where extract puts a file and how: destinations from names, temporary names
beside them, the move into place that never replaces unasked, and the
system's reads and writes that extract does itself."""

from __future__ import annotations

import errno
import os
import secrets
import sys
from typing import Callable, Optional, Set, Union

from ._convert import IS_WINDOWS, path_text
from .errors import ExtractError
from .names import destination_key, name_parts, name_problem

#: What ``destination_of`` may return for a name.
Destination = Union[str, "os.PathLike[str]"]

O_BINARY = getattr(os, "O_BINARY", 0)
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


class Placer:
    """Where each name goes, refusing what may not be written."""

    def __init__(self, into: Optional[str], destination_of: Optional[Callable[[str], Destination]]) -> None:
        self.into = into
        self.destination_of = destination_of
        self.taken: Set[str] = set()

    def folder(self, name: str) -> str:
        return self.resolve(name)

    def place(self, name: str) -> str:
        """The destination of a file; ExtractError when it is refused or taken."""
        final = self.resolve(name)
        key = destination_key(final)
        if key in self.taken:
            raise ExtractError(final, "is the destination of another file of this extraction", errno.EEXIST)
        self.taken.add(key)
        return final

    def resolve(self, name: str) -> str:
        if self.destination_of is not None:
            return path_text(self.destination_of(name))
        assert self.into is not None
        problem = name_problem(name)
        if problem is not None:
            raise ExtractError(name, f"refused: the name {problem}", errno.EINVAL)
        return os.path.join(self.into, *name_parts(name))


def temporary_beside(final: str) -> str:
    return os.path.join(os.path.dirname(final), f".vesk-{secrets.token_hex(8)}.part")


def write_all(descriptor: int, data: memoryview) -> None:
    while data:
        data = data[os.write(descriptor, data):]


_NO_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EXDEV, errno.EMLINK, errno.ENOSYS}


def move_into_place(temp: str, final: str, overwrite: bool, windows: bool = IS_WINDOWS) -> None:
    """Renames a whole, checked file to its final name; without `overwrite`
    an existing file there raises FileExistsError and stays."""
    if overwrite:
        os.replace(temp, final)
    elif windows:
        os.rename(temp, final)  # never replaces there
    else:
        try:
            os.link(temp, final)
        except OSError as error:
            if error.errno not in _NO_LINKS:
                raise
            # No hard links on this file system: a file made at `final` between
            # this look and the rename would be replaced.
            if os.path.lexists(final):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), final) from None
            os.rename(temp, final)
            return
        os.unlink(temp)


def remove(path: str) -> None:
    try:
        os.unlink(path)
    except OSError:
        pass


def read_into(descriptor: int, into: memoryview) -> int:
    """Reads at most len(into) bytes straight into it (through a copy where there is no readv)."""
    if sys.platform != "win32":
        return os.readv(descriptor, [into])
    data = os.read(descriptor, len(into))
    into[:len(data)] = data
    return len(data)
