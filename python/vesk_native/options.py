"""What pack, extract and verify share: progress reports, the cancel flag, the error mode,
and the report of extract and verify."""

from __future__ import annotations

from typing import Callable, Literal, NamedTuple, Optional, Protocol, Tuple

from .errors import Cancelled, ExtractError


class Progress(NamedTuple):
    """How far a pack, extract or verify has come; given to ``progress`` after
    every batch and every chunk."""

    files_done: int
    files_total: Optional[int]
    """From the pack's first pass of stats; for extract and verify the entries in
    `batches` when it is a sequence, else the pack's totals that the first batch
    carries (None for batches that carry none, as version 1 records)."""
    bytes_done: int
    bytes_total: Optional[int]
    path: Optional[str]
    """The file last worked on: its path for pack, its destination for extract,
    its name for verify."""


#: ``progress(Progress(...))``.
ProgressCallback = Callable[[Progress], None]

#: "raise": the first failing file raises its PackError or ExtractError.
#: "report": failures are collected, and every other file is still done.
ErrorMode = Literal["raise", "report"]


class CancelFlag(Protocol):
    """What `cancel` must offer: a ``threading.Event`` does."""

    def is_set(self) -> bool: ...


def check_errors_mode(errors: str) -> bool:
    """True for "raise"; ValueError for anything but the two modes."""
    if errors not in ("raise", "report"):
        raise ValueError(f"errors must be 'raise' or 'report', not {errors!r}")
    return errors == "raise"


def stop_if_cancelled(cancel: Optional[CancelFlag], what: str) -> None:
    if cancel is not None and cancel.is_set():
        raise Cancelled(f"{what} was cancelled")


class ExtractReport(NamedTuple):
    """What ``extract`` or ``verify`` did."""

    files: int
    """Entries written (or found sound): files, duplicates included, folders and links."""
    bytes: int
    failures: Tuple[ExtractError, ...]
    """With errors="report" (and always for verify), each entry that failed."""
    entries: Tuple[Tuple[str, str], ...] = ()
    """(name, destination) of each entry written, in the order written; for verify
    the destination is the name."""

    @property
    def ok(self) -> bool:
        return not self.failures
