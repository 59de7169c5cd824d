#!/usr/bin/env python3
"""Checks the launcher's PE headers and resources.

usage: check_launcher_binary.py vesk_launcher.exe

The program must be a 64-bit image of the GUI subsystem that imports only
system DLLs (never vesk_native), and carry exactly one icon group, 101, of
seven 32-bit PNG images of 16, 24, 32, 48, 64, 128 and 256 pixels, with no
manifest and no version resource.
"""
import struct
import sys

ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "shlwapi.dll", "msvcrt.dll"}
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Image:
    def __init__(self, data):
        self.data = data
        (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
        if data[:2] != b"MZ" or data[pe_offset:pe_offset + 4] != b"PE\0\0":
            raise ValueError("not a PE image")
        coff = pe_offset + 4
        self.machine, section_count = struct.unpack_from("<HH", data, coff)
        (optional_size,) = struct.unpack_from("<H", data, coff + 16)
        optional = coff + 20
        (self.magic,) = struct.unpack_from("<H", data, optional)
        if self.magic != 0x20B:
            raise ValueError("not a PE32+ image")
        (self.subsystem,) = struct.unpack_from("<H", data, optional + 68)
        (directory_count,) = struct.unpack_from("<I", data, optional + 108)
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(directory_count)]
        self.sections = []
        for i in range(section_count):
            entry = optional + optional_size + 40 * i
            virtual_size, virtual_address, raw_size, raw_offset = struct.unpack_from("<IIII", data, entry + 8)
            self.sections.append((virtual_address, max(virtual_size, raw_size), raw_offset))

    def offset(self, rva):
        for address, size, raw in self.sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def c_string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imports(self):
        rva, _ = self.directories[1]
        names, entry = [], self.offset(rva)
        while True:
            lookup, _, _, name_rva, thunk = struct.unpack_from("<IIIII", self.data, entry)
            if (lookup, name_rva, thunk) == (0, 0, 0):
                return names
            names.append(self.c_string(name_rva))
            entry += 20

    def resources(self):
        """{type: {id: bytes}} of the first language of each resource."""
        rva, _ = self.directories[2]
        if rva == 0:
            return {}
        root = self.offset(rva)

        def entries(table):
            named, numbered = struct.unpack_from("<HH", self.data, table + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, table + 16 + 8 * i)
                yield ident, target

        found = {}
        for type_id, type_target in entries(root):
            for name_id, name_target in entries(root + (type_target & 0x7FFFFFFF)):
                _, leaf = next(entries(root + (name_target & 0x7FFFFFFF)))
                data_rva, size = struct.unpack_from("<II", self.data, root + leaf)
                start = self.offset(data_rva)
                found.setdefault(type_id, {})[name_id] = self.data[start:start + size]
        return found


def check_icons(resources):
    problems = []
    groups = resources.get(RT_GROUP_ICON, {})
    if list(groups) != [101]:
        return [f"icon groups are {sorted(groups)}, not [101]"]
    group = groups[101]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if (reserved, kind) != (0, 1):
        problems.append("icon group 101 has a bad header")
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        image = resources.get(RT_ICON, {}).get(icon_id)
        if image is None or len(image) != size:
            problems.append(f"icon image {icon_id} is missing or of the wrong size")
            continue
        if image[:8] != PNG_SIGNATURE or image[12:16] != b"IHDR":
            problems.append(f"icon image {icon_id} is not PNG data")
            continue
        png_width, png_height, depth, colour_type = struct.unpack_from(">IIBB", image, 16)
        if (depth, colour_type) != (8, 6) or bits != 32:
            problems.append(f"icon image {icon_id} is not 32-bit RGBA")
        if png_width != png_height or (width or 256) != png_width or (height or 256) != png_height:
            problems.append(f"icon image {icon_id}: entry says {width}x{height}, PNG is {png_width}x{png_height}")
        sizes.append(png_width)
    if sorted(sizes) != ICON_SIZES:
        problems.append(f"icon sizes are {sorted(sizes)}, not {ICON_SIZES}")
    if len(resources.get(RT_ICON, {})) != count:
        problems.append("there are icon images outside group 101")
    return problems


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        image = Image(f.read())
    problems = []
    if image.machine != 0x8664:
        problems.append(f"machine is {image.machine:#x}, not x64")
    if image.subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI:
        problems.append(f"subsystem is {image.subsystem}, not the Windows GUI")
    imports = [name.lower() for name in image.imports()]
    if "vesk_native.dll" in imports or set(imports) - ALLOWED_IMPORTS:
        problems.append(f"imports {sorted(set(imports) - ALLOWED_IMPORTS)} beyond the system DLLs it may use")
    resources = image.resources()
    for kind, name in ((RT_MANIFEST, "a manifest"), (RT_VERSION, "a version resource")):
        if kind in resources:
            problems.append(f"carries {name}")
    problems += check_icons(resources)
    for problem in problems:
        print(f"{path}: {problem}")
    print(f"imports {' '.join(sorted(imports))}; resource types {sorted(resources)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
