"""A process forked without exec after the library has been used, as
multiprocessing's fork start method forks its workers, packs and extracts at once."""

from __future__ import annotations

import multiprocessing
import os
import random
import signal
import time
from pathlib import Path
from typing import List

import pytest

import vesk_native

ALL = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                          "batch_create_dirs", "batch_write_files", "fast_crc32", "native_pe_bcj")

#: A child that hangs is ended by this alarm, so its wait status shows SIGALRM.
CHILD_SECONDS = 20


def _wait_for(child: int, seconds: float) -> int:
    """The child's wait status; a child that has not ended in `seconds` (one that
    hangs before its alarm is set) is killed, and the status shows SIGKILL."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(child, os.WNOHANG)
        if done == child:
            return status
        time.sleep(0.01)
    os.kill(child, signal.SIGKILL)
    return os.waitpid(child, 0)[1]


def _tree(root: Path, seed: int) -> List[Path]:
    """40 small files (one batch, written on the library's pool) with repeats, and a
    file larger than the 64 KiB buffer twice (the large-file path)."""
    rng = random.Random(seed)
    contents = [rng.randbytes(rng.randrange(1, 1500)) for _ in range(35)]
    contents += contents[:5]
    large = rng.randbytes(100_000)
    paths = []
    for i, data in enumerate(contents + [large, large]):
        path = root / f"{i % 3}" / f"{i:02}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        paths.append(path)
    return paths


def _round_trip(library_path: str, folder: str, seed: int) -> int:
    """Packs a fresh tree under `folder`, extracts it beside and compares; returns the files."""
    library = vesk_native.load(library_path)
    source, target = Path(folder) / "source", Path(folder) / "target"
    paths = _tree(source, seed)
    batches = list(vesk_native.pack(paths, root=source, buffer_size=64 * 1024, library=library))
    report = vesk_native.extract(batches, into=target, library=library)
    assert report.ok
    for path in paths:
        assert (target / path.relative_to(source)).read_bytes() == path.read_bytes(), path
    return len(paths)


@ALL
def test_an_os_fork_child_packs_and_extracts(lib, tmp_path):
    assert _round_trip(str(lib.path), str(tmp_path / "parent"), 1) == 42
    child = os.fork()
    if child == 0:
        code = 1
        try:
            signal.alarm(CHILD_SECONDS)
            code = 0 if _round_trip(str(lib.path), str(tmp_path / "child"), 2) == 42 else 1
        finally:
            os._exit(code)
    status = _wait_for(child, 2 * CHILD_SECONDS)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, f"wait status {status}"
    assert _round_trip(str(lib.path), str(tmp_path / "parent after"), 3) == 42


@ALL
def test_a_fork_context_pool_packs_and_extracts_in_every_worker(lib, tmp_path):
    assert _round_trip(str(lib.path), str(tmp_path / "parent"), 1) == 42
    jobs = [(str(lib.path), str(tmp_path / f"worker {i}"), 10 + i) for i in range(8)]
    with multiprocessing.get_context("fork").Pool(4) as pool:
        # A worker that hangs leaves the result pending: the timeout fails the test.
        assert pool.starmap_async(_round_trip, jobs).get(timeout=60) == [42] * len(jobs)
