#!/usr/bin/env python3
"""Builds the binding's wheel with a built library inside the package.

    make_wheel.py --library FILE --platform linux_x86_64|win_amd64 --out DIR

The package, pyproject.toml and the library are copied into a fresh folder (the
library under the name the loader looks for), and pip builds the wheel there
with the system's setuptools, without an index or build isolation. The wheel is
tagged py3-none-PLATFORM: ctypes makes it independent of the Python version.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
LIBRARY_NAMES = {"win_amd64": "vesk_native.dll"}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", type=Path, required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--out", type=Path, required=True)
    options = parser.parse_args()
    library_name = LIBRARY_NAMES.get(options.platform, "libvesk_native.so")
    options.out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="vesk-wheel-") as work:
        staging = Path(work) / "vesk-native"
        shutil.copytree(HERE / "vesk_native", staging / "vesk_native",
                        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
        for name in ("pyproject.toml", "README.md"):
            shutil.copy2(HERE / name, staging / name)
        # The real file, not a symbolic link: a wheel holds no links.
        shutil.copyfile(options.library.resolve(), staging / "vesk_native" / library_name)
        (staging / "setup.cfg").write_text(
            f"[bdist_wheel]\npython_tag = py3\nplat_name = {options.platform}\n", encoding="ascii")
        for stale in options.out.glob(f"vesk_native-*-py3-none-{options.platform}.whl"):
            stale.unlink()
        subprocess.run([sys.executable, "-m", "pip", "wheel", "--quiet", "--no-build-isolation", "--no-deps",
                        "--no-index", "--no-cache-dir", "--wheel-dir", str(options.out), str(staging)],
                       check=True)
    built = sorted(options.out.glob(f"vesk_native-*-py3-none-{options.platform}.whl"))
    if len(built) != 1:
        print(f"expected one {options.platform} wheel in {options.out}, found {[p.name for p in built]}")
        return 1
    print(built[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
