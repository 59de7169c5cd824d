#!/usr/bin/env python3
"""Checks the launcher's PE headers and resources.

usage: check_launcher_binary.py vesk_launcher.exe OBJDUMP

The program must be a 64-bit image of the GUI subsystem that imports only
system DLLs (never vesk_native), and carry exactly one icon group, 101, of
seven 32-bit PNG images of 16, 24, 32, 48, 64, 128 and 256 pixels, with no
manifest and no version resource. OBJDUMP is the MinGW objdump, which reads
the headers.
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from objdump_reader import numbers_first, read_pe  # noqa: E402

ALLOWED_IMPORTS = {"kernel32.dll", "user32.dll", "shlwapi.dll", "msvcrt.dll"}
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
IMAGE_SUBSYSTEM_WINDOWS_GUI = 2
PE32_PLUS = 0x20B
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def check_icons(resources):
    problems = []
    groups = resources.get(RT_GROUP_ICON, {})
    if list(groups) != [101]:
        return [f"icon groups are {sorted(groups, key=numbers_first)}, not [101]"]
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
    path, objdump = sys.argv[1:3]
    headers = read_pe(objdump, path)
    problems = []
    if headers.file_format != "pei-x86-64" or headers.magic != PE32_PLUS:
        problems.append(f"the image is {headers.file_format} with magic {headers.magic:#x}, not x64 PE32+")
    if headers.subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI:
        problems.append(f"subsystem is {headers.subsystem}, not the Windows GUI")
    imports = [name.lower() for name in headers.imports]
    if "vesk_native.dll" in imports or set(imports) - ALLOWED_IMPORTS:
        problems.append(f"imports {sorted(set(imports) - ALLOWED_IMPORTS)} beyond the system DLLs it may use")
    resources = {kind: {name: headers.resource_bytes(*place) for name, place in names.items()}
                 for kind, names in headers.resources.items()}
    for kind, name in ((RT_MANIFEST, "a manifest"), (RT_VERSION, "a version resource")):
        if kind in resources:
            problems.append(f"carries {name}")
    problems += check_icons(resources)
    for problem in problems:
        print(f"{path}: {problem}")
    print(f"imports {' '.join(sorted(imports))}; resource types {sorted(resources, key=numbers_first)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
