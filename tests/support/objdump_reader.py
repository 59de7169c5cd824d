"""A PE image's headers as binutils' objdump reads them.

The checks of the built DLL and launcher judge what objdump reports rather
than parse the image themselves, so that the reader is a tool no one here
wrote. One run of `objdump -p -h` gives the optional header, the import and
export tables, the resource tree and the section table; only the bytes of a
resource are then cut from the file, at the offset that the sections give.
"""

from __future__ import annotations

import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Set, Tuple, Union

# A resource's type or name: a number, or the string of a named entry.
ResourceKey = Union[int, str]


def numbers_first(key: ResourceKey) -> Tuple[bool, int, str]:
    """Sorts resource keys: numbers in order, then names."""
    return (True, 0, key) if isinstance(key, str) else (False, key, "")


@dataclass
class Section:
    name: str
    rva: int
    size: int
    file_offset: int


@dataclass
class PeHeaders:
    path: Path
    file_format: str  # "pei-x86-64" for an x64 image
    magic: int  # 0x20B for PE32+
    subsystem: int
    export_name: Optional[str]  # the name the export directory gives itself
    exports: Set[str]
    imports: List[str]  # DLL names as the image spells them
    # {type: {name: (rva, size)}} of each resource's first language.
    resources: Dict[ResourceKey, Dict[ResourceKey, Tuple[int, int]]] = field(default_factory=dict)
    sections: List[Section] = field(default_factory=list)

    def resource_bytes(self, rva: int, size: int) -> bytes:
        """The `size` bytes of the image at `rva`, read from the file."""
        for section in self.sections:
            if section.rva <= rva and rva + size <= section.rva + section.size:
                with open(self.path, "rb") as image:
                    image.seek(section.file_offset + rva - section.rva)
                    return image.read(size)
        raise ValueError(f"{self.path}: RVA {rva:#x} (+{size:#x}) lies in no section")


def _number(pattern: str, text: str, base: int = 16) -> int:
    found = re.search(pattern, text, re.M)
    if found is None:
        raise ValueError(f"objdump printed no match for {pattern!r}")
    return int(found.group(1), base)


def _exports(text: str) -> Tuple[Optional[str], Set[str]]:
    table = text.split("The Export Tables", 1)
    if len(table) != 2:
        return None, set()
    name = re.search(r"^Name\s+\S+\s+(\S+)$", table[1], re.M)
    names = table[1].split("[Ordinal/Name Pointer] Table", 1)
    exports = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", names[1], re.M)) if len(names) == 2 else set()
    return (name.group(1) if name else None), exports


# One entry of the resource tree: objdump indents the type, name and language
# levels by 3, 5 and 7 spaces after the entry's offset.
_RESOURCE_ENTRY = re.compile(r"^[0-9a-f]+( +)Entry: (?:ID: (0x[0-9a-f]+)|name: (.*?)), Value:")
_RESOURCE_LEAF = re.compile(r"^[0-9a-f]+ +Leaf: Addr: (0x[0-9a-f]+), Size: (0x[0-9a-f]+)")


def _resources(text: str) -> Dict[ResourceKey, Dict[ResourceKey, Tuple[int, int]]]:
    found: Dict[ResourceKey, Dict[ResourceKey, Tuple[int, int]]] = {}
    tree = text.split("Resource Directory section:", 1)
    if len(tree) != 2:
        return found
    path: List[ResourceKey] = []
    for line in tree[1].splitlines():
        entry = _RESOURCE_ENTRY.match(line)
        if entry:
            level = (len(entry.group(1)) - 3) // 2
            key: ResourceKey = int(entry.group(2), 16) if entry.group(2) else entry.group(3)
            path = path[:level] + [key]
            continue
        leaf = _RESOURCE_LEAF.match(line)
        if leaf and len(path) == 3:
            names = found.setdefault(path[0], {})
            names.setdefault(path[1], (int(leaf.group(1), 16), int(leaf.group(2), 16)))
        elif line.strip() and not leaf and "Table:" not in line:
            break
    return found


def _sections(text: str, image_base: int) -> List[Section]:
    rows = re.findall(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+$", text, re.M)
    return [Section(name, int(vma, 16) - image_base, int(size, 16), int(offset, 16))
            for name, size, vma, offset in rows]


def read_pe(objdump: str, path: Union[str, Path]) -> PeHeaders:
    """The headers of the PE image at `path`, as `objdump -p -h` prints them."""
    text = subprocess.run([objdump, "-p", "-h", str(path)], check=True, capture_output=True, text=True).stdout
    file_format = re.search(r"file format (\S+)", text)
    export_name, exports = _exports(text)
    return PeHeaders(
        path=Path(path),
        file_format=file_format.group(1) if file_format else "",
        magic=_number(r"^Magic\s+([0-9a-f]+)", text),
        subsystem=_number(r"^Subsystem\s+([0-9a-f]+)", text),
        export_name=export_name,
        exports=exports,
        imports=re.findall(r"^\s*DLL Name: (\S+)$", text, re.M),
        resources=_resources(text),
        sections=_sections(text, _number(r"^ImageBase\s+([0-9a-f]+)", text)),
    )
