"""Turning Python values into what the C functions take, checked before the call.

Paths become NUL-terminated UTF-16 strings. On Windows that is wchar_t, so the
prototypes use c_wchar_p; elsewhere wchar_t is 4 bytes wide and the library
takes char16_t, so paths are UTF-16-LE code units behind a pointer to c_uint16.

Data buffers are handed over without a copy: the C function works on the
caller's own memory, which is why filters and batch calls can change it in place.
"""

from __future__ import annotations

import array
import ctypes
import mmap
import operator
import os
import sys
from contextlib import contextmanager
from typing import Any, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

IS_WINDOWS = sys.platform == "win32"

#: What the library may read: bytes, bytearray, memoryview (any C-contiguous
#: shape or format), mmap, array.array and ctypes arrays.
ReadableBuffer = Union[bytes, bytearray, memoryview, mmap.mmap, "array.array[Any]", "ctypes.Array[Any]"]
#: What the library may change in place: the writable ones among them.
WritableBuffer = Union[bytearray, memoryview, mmap.mmap, "array.array[Any]", "ctypes.Array[Any]"]

#: One path argument as the prototypes declare it.
PathPointer: Any = ctypes.c_wchar_p if IS_WINDOWS else ctypes.POINTER(ctypes.c_uint16)
#: An array of path pointers.
PathArrayPointer: Any = ctypes.POINTER(PathPointer)

PathArg = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes]

U32_MAX = 0xFFFFFFFF
U64_MAX = 0xFFFFFFFFFFFFFFFF
I32_MIN = -0x80000000
I32_MAX = 0x7FFFFFFF


def path_text(path: PathArg) -> str:
    """The path as text; bytes are decoded as the OS decodes file names."""
    value = os.fspath(path)
    text = os.fsdecode(value) if isinstance(value, bytes) else value
    if "\0" in text:
        raise ValueError(f"path {text!r} contains a NUL character")
    return text


def has_surrogate(text: str) -> bool:
    """True for text that holds a lone surrogate, as os.fsdecode makes of bytes that
    are not UTF-8: no UTF-16 path the library takes can carry it."""
    return any("\ud800" <= c <= "\udfff" for c in text)


def utf16_units(text: str) -> bytes:
    """UTF-16-LE code units of `text` followed by a NUL unit.

    A lone surrogate (what os.fsdecode makes of bytes that are not UTF-8) is kept
    as it stands; the library refuses such a path rather than open another file.
    """
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


class PathArray:
    """NUL-terminated UTF-16 copies of a list of paths, and the pointer array to them.

    ``None`` entries become null pointers. The object owns the strings; keep it
    alive for the duration of the call.
    """

    def __init__(self, paths: Sequence[Optional[PathArg]]) -> None:
        texts = [None if p is None else path_text(p) for p in paths]
        present = [t for t in texts if t is not None]
        # One encode for the whole batch: the strings, each with its NUL, back to back.
        joined = "".join(t + "\0" for t in present)
        blob = joined.encode("utf-16-le", "surrogatepass")
        self._storage = ctypes.create_string_buffer(blob, max(len(blob), 2))
        if len(blob) == 2 * len(joined):
            units = [len(t) + 1 for t in present]  # no character outside the BMP
        else:
            units = [len(utf16_units(t)) // 2 for t in present]
        address = ctypes.addressof(self._storage)
        addresses: List[Optional[int]] = []
        sizes = iter(units)
        for text in texts:
            if text is None:
                addresses.append(None)
            else:
                addresses.append(address)
                address += 2 * next(sizes)
        self._pointers = (ctypes.c_void_p * max(len(texts), 1))(*addresses)
        self.count = len(texts)

    @property
    def pointer(self) -> Any:
        return ctypes.cast(self._pointers, PathArrayPointer)


class SinglePath:
    """One path as the prototypes take it; keep the object alive during the call."""

    def __init__(self, path: PathArg) -> None:
        text = path_text(path)
        if IS_WINDOWS:
            self.argument: Any = text
        else:
            units = utf16_units(text)
            self._storage = (ctypes.c_uint16 * (len(units) // 2)).from_buffer_copy(units)
            self.argument = ctypes.cast(self._storage, PathPointer)


def writable_buffer(data: WritableBuffer, what: str) -> Tuple[Any, int]:
    """A ctypes view of a writable, contiguous buffer, and its length in bytes.

    Accepts bytearray, writable memoryview (any C-contiguous shape or format),
    array.array, writable mmap, ctypes arrays and any other object with a
    writable buffer. The view shares the caller's memory; nothing is copied.
    """
    if isinstance(data, ctypes.Array):
        return data, ctypes.sizeof(data)
    view = _memoryview(data, what)
    if view.readonly:
        raise TypeError(f"{what} is read-only; the library changes it in place "
                        f"(pass a bytearray or a writable memoryview)")
    return _ctypes_view(view), view.nbytes


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer, as PyObject_GetBuffer fills it in."""

    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p), ("len", ctypes.c_ssize_t),
                ("itemsize", ctypes.c_ssize_t), ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.c_void_p), ("strides", ctypes.c_void_p),
                ("suboffsets", ctypes.c_void_p), ("internal", ctypes.c_void_p)]


# Own function objects (item access makes new ones), so that the argtypes set
# here never meet those that other code sets on ctypes.pythonapi's attributes.
_get_buffer: Any = ctypes.pythonapi["PyObject_GetBuffer"]
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer: Any = ctypes.pythonapi["PyBuffer_Release"]
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None
_PYBUF_SIMPLE = 0


@contextmanager
def readable_buffer(data: ReadableBuffer, what: str) -> Iterator[Tuple[Any, int]]:
    """A pointer argument for bytes that the library only reads, and their
    length, valid inside the ``with`` block.

    Nothing is copied. A read-only buffer other than bytes (a memoryview of
    bytes, an mmap opened for reading) is held through the buffer protocol
    until the block ends, so that its memory can neither move nor be unmapped
    during the call; an mmap cannot be closed meanwhile.
    """
    if isinstance(data, ctypes.Array):
        yield data, ctypes.sizeof(data)
        return
    if isinstance(data, bytes):
        yield data, len(data)
        return
    view = _memoryview(data, what)
    if not view.readonly:
        yield _ctypes_view(view), view.nbytes
        return
    held = _PyBuffer()
    _get_buffer(view, ctypes.byref(held), _PYBUF_SIMPLE)
    try:
        yield ctypes.c_void_p(held.buf), held.len
    finally:
        _release_buffer(ctypes.byref(held))


def _memoryview(data: object, what: str) -> memoryview:
    try:
        view = memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{what} must be a bytes-like object (bytearray, memoryview, "
                        f"ctypes array), not {type(data).__name__}") from None
    if not view.c_contiguous:
        raise ValueError(f"{what} must be C-contiguous")
    return view


def _ctypes_view(view: memoryview) -> Any:
    if view.nbytes == 0:
        return None
    if view.format != "B" or view.ndim != 1:
        view = view.cast("B")
    return (ctypes.c_uint8 * view.nbytes).from_buffer(view)


def check_range(value: int, low: int, high: int, what: str) -> int:
    """`value` as an int, or ValueError when it lies outside [low, high]."""
    number = _as_int(value, what)
    if not low <= number <= high:
        raise ValueError(f"{what} = {number} is outside {low}..{high}")
    return number


def _as_int(value: Any, what: str) -> int:
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    return operator.index(value)


_TYPECODES = {
    "u8": ("B", ctypes.c_uint8, 0, 0xFF),
    "u32": ("I", ctypes.c_uint32, 0, U32_MAX),
    "i32": ("i", ctypes.c_int32, I32_MIN, I32_MAX),
    "u64": ("Q", ctypes.c_uint64, 0, U64_MAX),
}


class IntArray:
    """A C array of fixed-width integers, range-checked when filled.

    ctypes would silently cut an out-of-range value to its width; the array
    module refuses it, and the refusal is turned into a ValueError that names
    the argument.
    """

    def __init__(self, kind: str, values: Iterable[int], what: str) -> None:
        typecode, ctype, low, high = _TYPECODES[kind]
        try:
            self.values = array.array(typecode, values)
        except (OverflowError, TypeError) as error:
            raise ValueError(f"every entry of {what} must be an integer in "
                             f"{low}..{high} ({error})") from None
        assert self.values.itemsize == ctypes.sizeof(ctype)
        self._ctype = ctype
        # An empty array still needs an address for the pointer argument.
        if len(self.values) == 0:
            self._view: Any = (ctype * 1)()
        else:
            self._view = (ctype * len(self.values)).from_buffer(self.values)

    @classmethod
    def zeros(cls, kind: str, count: int, fill: int = 0) -> "IntArray":
        return cls(kind, [fill] * count, "output")

    @property
    def pointer(self) -> Any:
        return ctypes.cast(self._view, ctypes.POINTER(self._ctype))

    def __len__(self) -> int:
        return len(self.values)

    def __getitem__(self, index: int) -> int:
        return self.values[index]


def flags_array(flags: Optional[Iterable[Any]], what: str) -> Optional[IntArray]:
    """A u8 array of 0/1 from any sequence of truth values, or None."""
    if flags is None:
        return None
    if isinstance(flags, (bytes, bytearray)):
        return IntArray("u8", flags, what)
    return IntArray("u8", (1 if f else 0 for f in flags), what)
