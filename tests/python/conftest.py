"""Shared fixtures: the library loaded through the binding, the `vesk` program, PE images.

VESK_BUILD_DIR names the build folder to test (tools/test.sh sets it). With
VESK_TEST_INSTALLED=1 the tests run against the installed package instead of
the source tree, and the library is the one the package carries.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import List

import pytest

ROOT = Path(__file__).resolve().parents[2]
INSTALLED = os.environ.get("VESK_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, str(ROOT / "python"))

import vesk_native  # noqa: E402

if INSTALLED and Path(vesk_native.__file__).resolve().is_relative_to(ROOT / "python"):
    raise RuntimeError(f"VESK_TEST_INSTALLED=1, but vesk_native comes from the source tree: {vesk_native.__file__}")

#: Folders of the PE images that Wine and MinGW install: real images no one here wrote.
PE_FOLDERS = [
    Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"),
    Path("/usr/x86_64-w64-mingw32/lib"),
    Path("/usr/lib/gcc/x86_64-w64-mingw32"),
]


def build_dir() -> Path:
    given = os.environ.get("VESK_BUILD_DIR")
    return Path(given) if given else ROOT / "build" / "native"


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "exports(*names): the test needs these exports of the library")


@pytest.fixture(scope="session")
def lib() -> vesk_native.Library:
    if INSTALLED:
        # The library inside the installed package, found by the default search.
        library = vesk_native.load()
        assert library.path.parent == Path(vesk_native.__file__).resolve().parent, library.path
        return library
    return vesk_native.load(build_dir() / "bin")


@pytest.fixture(autouse=True)
def _needs_exports(request: pytest.FixtureRequest) -> None:
    """Fails a test marked exports(...), before it starts, when the library lacks one of them."""
    needed = [name for marker in request.node.iter_markers("exports") for name in marker.args]
    if not needed:
        return
    library = request.getfixturevalue("lib")
    missing = [name for name in dict.fromkeys(needed) if not library.has_export(name)]
    if missing:
        pytest.fail(f"{library.path} does not export {', '.join(missing)}", pytrace=False)


@pytest.fixture(scope="session")
def vesk_program() -> Path:
    program = build_dir() / "bin" / ("vesk.exe" if os.name == "nt" else "vesk")
    if not program.is_file():
        pytest.fail(f"{program} is not built", pytrace=False)
    return program


def pe_images() -> List[Path]:
    """The installed PE images, smallest first."""
    found = []
    for folder in PE_FOLDERS:
        if folder.is_dir():
            found += [p for p in folder.rglob("*") if p.suffix.lower() in (".exe", ".dll", ".sys")
                      and p.is_file() and not p.is_symlink()]
    return sorted(found, key=lambda p: (p.stat().st_size, str(p)))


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
