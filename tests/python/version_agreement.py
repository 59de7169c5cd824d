#!/usr/bin/env python3
"""Checks that every place which states vesk's version states the project's.

usage: version_agreement.py --project X.Y.Z --soversion S --header vesk_native.h
                            --library FILE --package PYTHON_DIR
                            [--vesk PROGRAM [--emulator RUNNER]]

  header   VESK_NATIVE_VERSION_MAJOR, _MINOR, _PATCH and _STRING.
  library  ELF: the file is libvesk_native.so.X.Y.Z with the soname
           libvesk_native.so.S. PE: the VERSIONINFO resource's fixed file and
           product versions and its FileVersion, ProductVersion, ProductName and
           OriginalFilename strings.
  package  vesk_native.__version__, imported from PYTHON_DIR.
  vesk     the first line of `PROGRAM --version` is "vesk X.Y.Z".
Prints one line per disagreement and exits with 1 if there is any.
"""

from __future__ import annotations

import argparse
import re
import struct
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, List, Optional, Tuple


def header_problems(header: Path, version: str) -> List[str]:
    text = header.read_text(encoding="utf-8")
    major, minor, patch = version.split(".")
    expected = {"MAJOR": major, "MINOR": minor, "PATCH": patch, "STRING": f'"{version}"'}
    problems = []
    for part, value in expected.items():
        found = re.findall(rf"^#define VESK_NATIVE_VERSION_{part}\s+(\S+)\s*$", text, re.M)
        if found != [value]:
            problems.append(f"{header.name}: VESK_NATIVE_VERSION_{part} is {found}, expected {value}")
    return problems


def elf_problems(library: Path, version: str, soversion: str) -> List[str]:
    problems = []
    if library.name != f"libvesk_native.so.{version}":
        problems.append(f"the shared object's file is {library.name}, expected libvesk_native.so.{version}")
    dynamic = subprocess.run(["readelf", "-d", str(library)], check=True, capture_output=True, text=True).stdout
    soname = re.findall(r"\(SONAME\)\s+Library soname: \[(\S+)\]", dynamic)
    if soname != [f"libvesk_native.so.{soversion}"]:
        problems.append(f"the soname is {soname}, expected libvesk_native.so.{soversion}")
    return problems


# ---- the version resource of a PE image --------------------------------------

RT_VERSION = 16


def rsrc_version_block(image: bytes) -> bytes:
    """The raw VS_VERSIONINFO resource of a PE image (b"" when it has none)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<HH", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    optional = pe + 24
    directories = optional + (112 if struct.unpack_from("<H", image, optional)[0] == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    if rsrc_rva == 0:
        return b""
    table = optional + optional_size

    def offset_of(rva: int) -> int:
        for i in range(sections):
            size, address, _, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
            if address <= rva < address + size:
                return rva - address + raw
        raise ValueError(f"RVA {rva:#x} lies in no section")

    base = offset_of(rsrc_rva)

    def entries(directory: int) -> Iterator[Tuple[int, int]]:
        named, numbered = struct.unpack_from("<HH", image, base + directory + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + directory + 16 + 8 * i)
            yield name, target

    for type_id, names in entries(0):
        if type_id != RT_VERSION:
            continue
        for _, languages in entries(names & 0x7FFFFFFF):
            for _, leaf in entries(languages & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from("<II", image, base + leaf)
                start = offset_of(data_rva)
                return image[start:start + size]
    return b""


def version_blocks(data: bytes, start: int, end: int) -> Iterator[Tuple[str, bytes, int, int]]:
    """(key, value, children start, block end) of each block in data[start:end]."""
    while start + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, start)
        if length == 0:
            return
        key_end = start + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[start + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = data[value_start:value_start + value_bytes]
        children = (value_start + value_bytes + 3) & ~3
        yield key, value, children, start + length
        start = (start + length + 3) & ~3


def version_resource(image: bytes) -> Tuple[Optional[Tuple[int, ...]], Dict[str, str]]:
    """The fixed file and product versions (8 numbers) and the strings of the resource."""
    block = rsrc_version_block(image)
    if not block:
        return None, {}
    fixed: Optional[Tuple[int, ...]] = None
    strings: Dict[str, str] = {}
    for key, value, children, end in version_blocks(block, 0, len(block)):
        if key != "VS_VERSION_INFO":
            continue
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", value)
        if signature == 0xFEEF04BD:
            fixed = (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF,
                     product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF)
        for info, _, tables, info_end in version_blocks(block, children, end):
            if info != "StringFileInfo":
                continue
            for _, _, pairs, table_end in version_blocks(block, tables, info_end):
                for name, text, _, _ in version_blocks(block, pairs, table_end):
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    return fixed, strings


def pe_problems(library: Path, version: str) -> List[str]:
    fixed, strings = version_resource(library.read_bytes())
    if fixed is None:
        return [f"{library.name} has no VERSIONINFO resource"]
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    problems = []
    if fixed != numbers + numbers:
        problems.append(f"the fixed file and product versions are {fixed}, expected {numbers} twice")
    expected = {"FileVersion": version, "ProductVersion": version, "ProductName": "VESK Archiver",
                "OriginalFilename": "vesk_native.dll"}
    for name, value in expected.items():
        if strings.get(name) != value:
            problems.append(f"the resource's {name} is {strings.get(name)!r}, expected {value!r}")
    return problems


def package_problems(package_dir: Path, version: str) -> List[str]:
    sys.path.insert(0, str(package_dir))
    import vesk_native
    if vesk_native.__version__ != version:
        return [f"vesk_native.__version__ is {vesk_native.__version__!r}, expected {version!r}"]
    return []


def program_problems(program: Path, emulator: List[str], version: str) -> List[str]:
    output = subprocess.run([*emulator, str(program), "--version"], capture_output=True, text=True,
                            timeout=60).stdout
    first = output.splitlines()[0].strip() if output else ""
    return [] if first == f"vesk {version}" else [f"`vesk --version` begins {first!r}, expected 'vesk {version}'"]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--project", required=True)
    parser.add_argument("--soversion", required=True)
    parser.add_argument("--header", type=Path, required=True)
    parser.add_argument("--library", type=Path, required=True)
    parser.add_argument("--package", type=Path, required=True)
    parser.add_argument("--vesk", type=Path)
    parser.add_argument("--emulator", action="append", default=[],
                        help="runs PROGRAM through this (Wine, for the Windows build)")
    options = parser.parse_args()
    version = options.project
    problems = header_problems(options.header, version)
    if options.library.read_bytes()[:2] == b"MZ":
        problems += pe_problems(options.library, version)
    else:
        problems += elf_problems(options.library, version, options.soversion)
    problems += package_problems(options.package, version)
    if options.vesk is not None:
        problems += program_problems(options.vesk, options.emulator, version)
    for problem in problems:
        print(problem)
    if not problems:
        print(f"every version agrees: {version}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
