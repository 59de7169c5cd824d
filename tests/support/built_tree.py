"""What the pytest suites share about this tree: the build folder under test, the
`vesk` program built there, and the PE images that Wine and MinGW-w64 install
(real images no one here wrote), with a fixture for each of the last two.

VESK_BUILD_DIR names the build folder (tools/test.sh sets it); by default it is
build/native of this tree.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import List

import pytest

ROOT = Path(__file__).resolve().parents[2]

#: Folders of the PE images that Wine and MinGW install.
PE_FOLDERS = [
    Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"),
    Path("/usr/x86_64-w64-mingw32/lib"),
    Path("/usr/lib/gcc/x86_64-w64-mingw32"),
]


def build_dir() -> Path:
    given = os.environ.get("VESK_BUILD_DIR")
    return Path(given) if given else ROOT / "build" / "native"


def pe_images() -> List[Path]:
    """The installed PE images, smallest first."""
    found = []
    for folder in PE_FOLDERS:
        if folder.is_dir():
            found += [p for p in folder.rglob("*") if p.suffix.lower() in (".exe", ".dll", ".sys")
                      and p.is_file() and not p.is_symlink()]
    return sorted(found, key=lambda p: (p.stat().st_size, str(p)))


@pytest.fixture(scope="session")
def vesk_program() -> Path:
    program = build_dir() / "bin" / ("vesk.exe" if os.name == "nt" else "vesk")
    if not program.is_file():
        pytest.fail(f"{program} is not built", pytrace=False)
    return program


@pytest.fixture(scope="session")
def pe_image() -> bytes:
    """A real x86-64 image with code sections, of a few hundred KiB."""
    for candidate in (PE_FOLDERS[0] / "notepad.exe", PE_FOLDERS[0] / "cmd.exe"):
        if candidate.is_file():
            return candidate.read_bytes()
    images = [p for p in pe_images() if p.stat().st_size > 64 * 1024]
    if not images:
        pytest.fail("no installed PE image found (Wine and MinGW-w64 are set-up dependencies)")
    return images[0].read_bytes()
