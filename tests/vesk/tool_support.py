"""What the tests of the `vesk` program share: where it is built, the installed
PE images, and running it.

VESK_BUILD_DIR names the build folder whose `bin/vesk` is tested (tools/test.sh
sets it); by default it is build/native of this tree.
"""

from __future__ import annotations

import os
import pty
import signal
import subprocess
import threading
from pathlib import Path
from typing import List, Tuple

ROOT = Path(__file__).resolve().parents[2]

#: Folders of the PE images that Wine and MinGW install: real images no one here wrote.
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


def run(program: Path, *arguments: object, **options) -> subprocess.CompletedProcess:
    return subprocess.run([str(program), *map(os.fsencode, arguments)], capture_output=True,
                          timeout=300, **options)


def put(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def stderr_on_a_terminal(*command: str) -> Tuple[int, bytes]:
    """Runs a command with stderr on a pseudo-terminal; its exit code and what it drew there."""
    leader, follower = pty.openpty()
    drawn = bytearray()

    def drain() -> None:  # read while the program writes, so that it never waits on a full terminal
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the program has ended and closed its side
                return
            if not chunk:
                return
            drawn.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=follower, timeout=120)
    finally:
        os.close(follower)
        reader.join(30)
        os.close(leader)
    return done.returncode, bytes(drawn)


def paused(command: list, point: str, **options) -> subprocess.Popen:
    """Starts the command with VESK_TEST_PAUSE=point and waits until it has stopped there."""
    process = subprocess.Popen(command, env={**os.environ, "VESK_TEST_PAUSE": point}, **options)
    _, status = os.waitpid(process.pid, os.WUNTRACED)
    assert os.WIFSTOPPED(status), f"the run ended (status {status}) without pausing at {point}"
    return process


def resumed(process: subprocess.Popen) -> Tuple[int, bytes, bytes]:
    os.kill(process.pid, signal.SIGCONT)
    out, err = process.communicate(timeout=120)
    return process.returncode, out, err
