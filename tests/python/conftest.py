"""Shared fixtures: the library loaded through the binding, the `vesk` program, PE images.

VESK_BUILD_DIR names the build folder to test (tools/test.sh sets it). With
VESK_TEST_INSTALLED=1 the tests run against the installed package instead of
the source tree, and the library is the one the package carries.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
INSTALLED = os.environ.get("VESK_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tests" / "support"))

import vesk_native  # noqa: E402
from built_tree import PE_FOLDERS, build_dir, pe_image, pe_images, vesk_program  # noqa: E402,F401

if INSTALLED and Path(vesk_native.__file__).resolve().is_relative_to(ROOT / "python"):
    raise RuntimeError(f"VESK_TEST_INSTALLED=1, but vesk_native comes from the source tree: {vesk_native.__file__}")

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


@pytest.fixture(params=["held", "looked at"])
def reaching(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """extract's folders held from DEST down, or (as on Windows, or with no /proc/self/fd) looked at by path."""
    if request.param == "looked at":
        monkeypatch.setattr(vesk_native.confine, "_proc_fd_works", lambda descriptor: False)
    return str(request.param)
