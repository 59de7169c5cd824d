"""What extract's writes share: the temporary name a member is written under,
and the system's reads and writes that extract does itself."""

from __future__ import annotations

import os
import secrets
import sys
from typing import Union

#: What ``destination_of`` may return for a name.
Destination = Union[str, "os.PathLike[str]"]


def temporary_name() -> str:
    """A name for a member's file until it is whole and checked, in the member's own folder."""
    return f".vesk-{secrets.token_hex(8)}.part"


def write_all(descriptor: int, data: memoryview) -> None:
    while data:
        data = data[os.write(descriptor, data):]


def read_into(descriptor: int, into: memoryview) -> int:
    """Reads at most len(into) bytes straight into it (through a copy where there is no readv)."""
    if sys.platform != "win32":
        return os.readv(descriptor, [into])
    data = os.read(descriptor, len(into))
    into[:len(data)] = data
    return len(data)
