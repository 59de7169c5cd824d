"""Fixtures of the `vesk` program's tests: the built program, a real PE image."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

from tool_support import PE_FOLDERS, build_dir, pe_images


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
