"""A cancel set from another thread stops pack and extract at their next batch or
chunk; extract leaves the files it completed and nothing half-written."""

from __future__ import annotations

import random
import threading
from pathlib import Path
from typing import Callable, List

import pytest

import vesk_native
from trees import contents, put, temporaries
from vesk_native import Cancelled, Progress

pytestmark = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                                 "batch_create_dirs", "batch_write_files", "fast_crc32")


def _run_cancelled_after(progresses: int, work: Callable[[Callable[[Progress], None], threading.Event], object]
                         ) -> List[Progress]:
    """Runs `work` on a thread of its own; once its progress has been called
    `progresses` times, this thread sets the cancel flag, and the work must end
    in Cancelled."""
    cancel, reached, resumed = threading.Event(), threading.Event(), threading.Event()
    seen: List[Progress] = []
    outcome: List[BaseException] = []

    def progress(state: Progress) -> None:
        seen.append(state)
        if len(seen) == progresses:
            reached.set()
            resumed.wait(10)

    def run() -> None:
        try:
            work(progress, cancel)
        except BaseException as error:  # noqa: B902 - handed to the test's thread
            outcome.append(error)

    worker = threading.Thread(target=run)
    worker.start()
    assert reached.wait(10)
    cancel.set()
    resumed.set()
    worker.join(10)
    assert len(outcome) == 1 and isinstance(outcome[0], Cancelled), outcome
    return seen


def _tree(source: Path) -> List[Path]:
    rng = random.Random(4)
    small = [put(source / f"s{i}", rng.randbytes(30_000)) for i in range(4)]
    return small + [put(source / "big", rng.randbytes(350_000)), put(source / "z", b"after")]


def test_pack_stops_at_the_next_batch(lib, tmp_path):
    paths = _tree(tmp_path / "s")
    batches: List[vesk_native.PackedBatch] = []

    def work(progress, cancel):
        for batch in vesk_native.pack(paths, root=tmp_path / "s", buffer_size=100_000, library=lib,
                                      progress=progress, cancel=cancel):
            batches.append(batch)

    seen = _run_cancelled_after(2, work)
    assert len(batches) == 2 and seen[-1].files_total == len(paths)


@pytest.mark.parametrize("progresses, expected", [
    (1, {"s0", "s1", "s2"}),                     # between two batches of small files
    (3, {"s0", "s1", "s2", "s3"}),               # inside the chunked file, after its first chunk
])
def test_extract_stops_and_leaves_only_whole_files(lib, tmp_path, progresses, expected):
    source, target = tmp_path / "s", tmp_path / "t"
    batches = list(vesk_native.pack(_tree(source), root=source, buffer_size=100_000, library=lib))

    def work(progress, cancel):
        vesk_native.extract(batches, into=target, library=lib, progress=progress, cancel=cancel)

    _run_cancelled_after(progresses, work)
    assert set(contents(target)) == expected and temporaries(target) == []
    assert all((target / name).read_bytes() == (source / name).read_bytes() for name in expected)


def test_the_first_pass_of_stats_stops_within_a_thousand_of_a_cancel(lib, tmp_path, monkeypatch):
    paths = [tmp_path / f"missing {i}" for i in range(20_000)]
    stats: List[object] = []
    real_stat = vesk_native.packing.os.stat

    def counting_stat(*arguments, **keywords):
        stats.append(arguments[0])
        return real_stat(*arguments, **keywords)

    cancel = threading.Event()
    cancel.set()
    monkeypatch.setattr(vesk_native.packing.os, "stat", counting_stat)
    with pytest.raises(Cancelled):
        next(vesk_native.pack(paths, cancel=cancel, errors="report", library=lib))
    assert len(stats) <= 1000
