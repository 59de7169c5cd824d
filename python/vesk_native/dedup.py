"""DedupTable: the library's duplicate index as a Python object."""

from __future__ import annotations

import threading
import weakref
from contextlib import contextmanager
from types import TracebackType
from typing import Any, Callable, Iterator, Optional, Type

from ._convert import U32_MAX, check_range
from .errors import ClosedTableError, TableBusyError


class DedupTable:
    """A table from ``dedup_create``, freed by ``close()``, on leaving a ``with``
    block, or at the latest when the object is collected.

    Made by ``Library.dedup_table()``. Files registered through
    ``Library.read_batch`` and ``Library.check_large_file_dedup`` stay in the
    table for as long as it is open, so a file can be found as a repeat of one
    from an earlier batch. The library's tables have no lock; this object
    refuses, with TableBusyError, a call that would use it from a second thread
    while a first is in the library.
    """

    def __init__(self, create: Callable[[int], Any], destroy: Callable[[Any], None],
                 capacity: int = 0, *, owner: object) -> None:
        """Creates a table of `capacity` slots (below 1024, the library's default size)
        with the bound exports `create` and `destroy`.

        `owner` is the loaded library the table belongs to: ``borrow`` refuses
        any other. Raises MemoryError when the library cannot allocate the table
        or cannot draw its secret key from the system's random source.
        """
        slots = check_range(capacity, 0, U32_MAX, "capacity")
        handle = create(slots)
        if not handle:
            raise MemoryError(f"dedup_create({slots}) could not allocate a table or draw its key")
        self._owner = owner
        self._handle: Any = handle
        self._lock = threading.Lock()
        self._finalizer = weakref.finalize(self, destroy, handle)
        self.capacity = slots

    @property
    def closed(self) -> bool:
        return not self._finalizer.alive

    def close(self) -> None:
        """Frees the table. Closing a closed table does nothing."""
        if self.closed:
            return
        if not self._lock.acquire(blocking=False):
            raise TableBusyError("the DedupTable is in use by another thread; cannot close it now")
        try:
            self._finalizer()
        finally:
            self._lock.release()

    def __enter__(self) -> "DedupTable":
        self._check_open()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<DedupTable {state}, capacity {self.capacity}>"

    def _check_open(self) -> None:
        if self.closed:
            raise ClosedTableError("the DedupTable is closed")

    @contextmanager
    def borrow(self, owner: object) -> Iterator[Any]:
        """The handle, held for one library call by `owner`: refuses a closed
        table, another library's table, and a second thread."""
        if owner is not self._owner:
            raise ValueError("the DedupTable belongs to another loaded library")
        self._check_open()
        if not self._lock.acquire(blocking=False):
            raise TableBusyError("the DedupTable is in use by another thread")
        try:
            self._check_open()
            yield self._handle
        finally:
            self._lock.release()
