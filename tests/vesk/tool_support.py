"""What the tests of the `vesk` program share: where it is built, the installed
PE images, and running it.

VESK_BUILD_DIR names the build folder whose `bin/vesk` is tested (tools/test.sh
sets it); by default it is build/native of this tree.
"""

from __future__ import annotations

import contextlib
import os
import pty
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Iterator, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
from built_tree import PE_FOLDERS, ROOT, build_dir, pe_image, pe_images, vesk_program  # noqa: E402,F401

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


@contextlib.contextmanager
def paused(command: list, point: str, **options) -> Iterator[subprocess.Popen]:
    """Starts the command with VESK_TEST_PAUSE=point and waits until it has
    stopped there. A run that the test has not resumed (it failed first) is
    resumed, killed and reaped on the way out, so that no stopped vesk is left."""
    process = subprocess.Popen(command, env={**os.environ, "VESK_TEST_PAUSE": point}, **options)
    process.pause_point = point  # type: ignore[attr-defined]
    try:
        deadline = time.monotonic() + 120
        while True:
            done, status = os.waitpid(process.pid, os.WUNTRACED | os.WNOHANG)
            if done == process.pid:
                break
            if time.monotonic() > deadline:  # a run that blocks before the point fails the test
                raise AssertionError(f"the run did not reach {point} in time")
            time.sleep(0.005)
        assert os.WIFSTOPPED(status), f"the run ended (status {status}) without pausing at {point}"
        yield process
    finally:
        if process.returncode is None:
            os.kill(process.pid, signal.SIGCONT)
            process.kill()
            process.communicate(timeout=120)


def resumed(process: subprocess.Popen) -> Tuple[int, bytes, bytes]:
    """Lets a paused run go on and waits for its end: its exit code, its output
    and its errors without the one line that said it paused."""
    os.kill(process.pid, signal.SIGCONT)
    out, err = process.communicate(timeout=120)
    if err is not None:
        point = process.pause_point  # type: ignore[attr-defined]
        said = re.compile(rb"vesk: (?:roundtrip|dups): paused at " + re.escape(point.encode()) +
                          rb" \(VESK_TEST_PAUSE\); SIGCONT lets it go on\n")
        assert len(said.findall(err)) == 1, err
        err = said.sub(b"", err)
    return process.returncode, out, err


def mounted(kind: str, image_folder: Path) -> Iterator[Path]:
    """A fresh file system of `kind` (tmpfs, ramfs: keeps no attributes, ACLs or
    holes, or ext4 in a loop file) mounted in a new folder; skips when it cannot be."""
    import pytest

    if os.geteuid() != 0:
        pytest.skip("mounting a file system needs root")
    point = Path(tempfile.mkdtemp(prefix=f"vesk-{kind}-"))
    if kind in ("tmpfs", "ramfs"):
        size = ",size=16m" if kind == "tmpfs" else ""
        command = ["mount", "-t", kind, "-o", f"mode=0755{size}", f"vesk-{kind}", str(point)]
    else:
        image = image_folder / "ext4.img"
        with open(image, "wb") as file:
            file.truncate(32 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "256", str(image)], check=True, capture_output=True)
        command = ["mount", "-o", "loop", str(image), str(point)]
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        point.rmdir()
        pytest.skip(f"this machine does not allow mounting {kind}: {done.stderr.decode().strip()}")
    try:
        yield point
    finally:
        subprocess.run(["umount", str(point)], check=True)
        point.rmdir()
