"""What vesk_native.h states, read from the header itself: the binding's ctypes
prototypes (each argument's width, signedness and place, each result), and the
largest dedup table, which the binding and the vesk tool both size up to."""

from __future__ import annotations

import ctypes
import re
import sys
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

from vesk_native import PROTOTYPES
from vesk_native.batching import TABLE_SLOTS_MAX, table_slots

ROOT = Path(__file__).resolve().parents[2]
HEADER = ROOT / "native" / "include" / "vesk_native.h"

#: A C type as a comparable shape: ("int", signed, bytes), ("wchar", bytes),
#: ("struct", name), ("*", shape), ("void",).
Shape = Tuple[Any, ...]

_C_INTEGERS = {"uint8_t": (False, 1), "int32_t": (True, 4), "uint32_t": (False, 4), "uint64_t": (False, 8)}
_BYTE = ("int", False, 1)


def _path_unit() -> Shape:
    # vesk_path_char: wchar_t on Windows, char16_t (an unsigned 16-bit unit) elsewhere.
    return ("wchar", ctypes.sizeof(ctypes.c_wchar)) if sys.platform == "win32" else ("int", False, 2)


def c_shape(declaration: str) -> Shape:
    """The shape of a C type as the header spells it: ``const vesk_path_char* const*``."""
    words = declaration.replace("*", " * ").replace("const", " ").split()
    base, stars = words[0], words.count("*")
    if base in _C_INTEGERS:
        shape: Shape = ("int", *_C_INTEGERS[base])
    elif base == "vesk_path_char":
        shape = _path_unit()
    elif base == "void":
        shape = ("void",)
    else:
        shape = ("struct", base)
    for _ in range(stars):
        shape = ("*", shape)
    return shape


def ctypes_shape(ctype: Any) -> Shape:
    """The shape of a ctypes type of the prototypes; c_void_p is a pointer to bytes."""
    if ctype is None:
        return ("void",)
    if ctype is ctypes.c_void_p:
        return ("*", _BYTE)
    if ctype is ctypes.c_wchar_p:
        return ("*", ("wchar", ctypes.sizeof(ctypes.c_wchar)))
    if isinstance(ctype, type) and issubclass(ctype, ctypes._Pointer):
        return ("*", ctypes_shape(ctype._type_))
    if isinstance(ctype, type) and issubclass(ctype, ctypes.Structure):
        return ("struct", ctype.__name__.removesuffix("Struct"))
    if ctype is ctypes.c_wchar:
        return ("wchar", ctypes.sizeof(ctype))
    return ("int", ctype(-1).value < 0, ctypes.sizeof(ctype))


def header_prototypes(text: str) -> Dict[str, Tuple[Shape, List[Tuple[str, Shape]]]]:
    """Every VESK_API declaration: its result's shape and its (name, shape) parameters."""
    code = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    code = "\n".join(line for line in code.splitlines() if not line.lstrip().startswith("#"))
    found = {}
    for result, name, parameters in re.findall(r"VESK_API\s+([\w\s*]+?)\s*\b(\w+)\s*\(([^)]*)\)", code):
        listed = [] if parameters.strip() in ("", "void") else [p.strip() for p in parameters.split(",")]
        arguments = []
        for parameter in listed:
            declared = re.fullmatch(r"(.*?)(\w+)", parameter, flags=re.S)
            assert declared, f"{name}: cannot read the parameter {parameter!r}"
            arguments.append((declared.group(2), c_shape(declared.group(1))))
        found[name] = (c_shape(result), arguments)
    return found


def disagreements(text: str, prototypes: Dict[str, Tuple[Any, List[Any]]]) -> List[str]:
    """Where the binding's prototypes and the header's declarations differ."""
    declared = header_prototypes(text)
    problems = [f"{name}: declared in the header, not bound" for name in declared.keys() - prototypes.keys()]
    problems += [f"{name}: bound, not in the header" for name in prototypes.keys() - declared.keys()]
    for name in sorted(declared.keys() & prototypes.keys()):
        result, parameters = declared[name]
        restype, argtypes = prototypes[name]
        if ctypes_shape(restype) != result:
            problems.append(f"{name}: returns {result}, bound as {ctypes_shape(restype)}")
        if len(argtypes) != len(parameters):
            problems.append(f"{name}: {len(parameters)} parameters, bound with {len(argtypes)}")
            continue
        for place, ((parameter, shape), argtype) in enumerate(zip(parameters, argtypes)):
            if ctypes_shape(argtype) != shape:
                problems.append(f"{name}: parameter {place} ({parameter}) is {shape}, "
                                f"bound as {ctypes_shape(argtype)}")
    return problems


@pytest.fixture(scope="module")
def header() -> str:
    return HEADER.read_text(encoding="utf-8")


def test_every_bound_prototype_matches_the_header(header):
    assert len(header_prototypes(header)) == 12
    assert disagreements(header, PROTOTYPES) == []


@pytest.mark.parametrize("before, after, expected", [
    ("uint64_t length, uint32_t crc", "uint32_t crc, uint64_t length", "fast_crc32: parameter 1"),
    ("dedup_create(uint32_t capacity)", "dedup_create(uint64_t capacity)", "dedup_create: parameter 0"),
    ("uint64_t size, int32_t file_id", "uint64_t size, uint32_t file_id", "check_large_file_dedup: parameter 2"),
    ("uint32_t* out_crc,", "", "check_large_file_dedup: 5 parameters"),
    ("VESK_API uint64_t batch_read_files", "VESK_API uint32_t batch_read_files", "batch_read_files: returns"),
    ("batch_create_dirs(const vesk_path_char* const* paths", "batch_create_dirs(const vesk_path_char* paths",
     "batch_create_dirs: parameter 0"),
    ("uint8_t* buffer, uint64_t capacity", "uint32_t* buffer, uint64_t capacity", "batch_read_files: parameter 7"),
    ("#if defined(__cplusplus)\n}", "VESK_API void vesk_later(void) VESK_NOEXCEPT;\n#if defined(__cplusplus)\n}",
     "vesk_later: declared in the header, not bound"),
])
def test_a_changed_header_is_told_apart(header, before, after, expected):
    assert header.count(before) == 1
    found = disagreements(header.replace(before, after), PROTOTYPES)
    assert any(problem.startswith(expected) for problem in found), found


def _header_slot_limit(text: str) -> int:
    doc = text[:text.index("VESK_API DedupTable* dedup_create")]
    doc = doc[doc.rindex("/*"):]
    limits = {int(power) for power in re.findall(r"2\^(\d+)", doc)}
    assert len(limits) == 1, f"dedup_create's comment names the largest capacity as {limits}"
    return 1 << limits.pop()


def _tool_slot_limit() -> int:
    """The cap of the vesk tool's table size, from the one source file that calls dedup_create."""
    sources = [p for p in sorted((ROOT / "programs" / "vesk").rglob("*.[ch]pp"))
               if "dedup_create(" in p.read_text(encoding="utf-8")]
    assert len(sources) == 1, sources
    caps = set(re.findall(r"\{1\}\s*<<\s*(\d+)", sources[0].read_text(encoding="utf-8")))
    assert len(caps) == 1, f"{sources[0]}: caps {caps}"
    return 1 << int(caps.pop())


def test_the_binding_and_the_tool_size_tables_up_to_the_largest_the_header_allows(header):
    largest = _header_slot_limit(header)
    assert TABLE_SLOTS_MAX == _tool_slot_limit() == largest
    # Twice the files as a power of two, never below the 1024 under which the
    # library would pick its own size, never above its largest.
    cases = [(0, 1024), (512, 1024), (513, 2048), (largest // 2, largest), (largest, largest), (1 << 40, largest)]
    assert [table_slots(files) for files, _ in cases] == [slots for _, slots in cases]
