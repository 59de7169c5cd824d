"""`vesk roundtrip` while its files change under it: a source swapped for a link
to a FIFO after the listing, a source rewritten while its batch is read, and a
copy in DEST changed in length before it is compared. The run is paused at the
moment in between (VESK_TEST_PAUSE)."""

from __future__ import annotations

import os
import subprocess
import threading
import time
from pathlib import Path

import pytest

from tool_support import paused, put, resumed

pytestmark = pytest.mark.skipif(os.name == "nt", reason="pausing the run uses SIGSTOP")

OPENAT = 257  # x86-64's number for openat, as /proc/<task>/syscall shows it
CHUNK = 256 << 10  # the compare's chunk
RANGE = 8 << 20  # a file larger than this is compared in ranges of it, at once


def roundtrip_paused(vesk_program, source: Path, target: Path, point: str):
    return paused([str(vesk_program), "roundtrip", "-q", str(source), str(target)], point,
                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def blocked_in_open(thread_id: int) -> bool:
    try:
        return Path(f"/proc/self/task/{thread_id}/syscall").read_text().split()[0] == str(OPENAT)
    except (OSError, IndexError):
        return False


@pytest.mark.skipif(not Path("/proc/self/task").is_dir() or os.uname().machine != "x86_64",
                    reason="tells a thread blocked in open from /proc on x86-64")
def test_a_source_swapped_for_a_link_to_a_fifo_is_never_opened(vesk_program, tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "a", b"listed")
    put(source / "fine", b"fine")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with roundtrip_paused(vesk_program, source, target, "pack") as process:
        (source / "a").unlink()
        os.symlink(fifo, source / "a")
        # A writer of the FIFO waits in open until some reader opens it.
        writer_ids = []
        writer = threading.Thread(target=lambda: (writer_ids.append(threading.get_native_id()),
                                                  os.close(os.open(fifo, os.O_WRONLY))))
        writer.start()
        deadline = time.monotonic() + 30
        while not (writer_ids and blocked_in_open(writer_ids[0])) and time.monotonic() < deadline:
            time.sleep(0.01)
        try:
            assert blocked_in_open(writer_ids[0]), "the writer never blocked in its open"
            code, out, err = resumed(process)
            woken = not writer.is_alive()
        finally:
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))  # lets the writer go
            writer.join(30)
    assert not woken, "the run opened the FIFO that the link leads to"
    assert code == 1, out.decode()
    assert f"vesk: roundtrip: {source}/a: changed while it was read".encode() in err, err
    assert not (target / "a").exists()
    assert (target / "fine").read_bytes() == b"fine"


def test_a_source_rewritten_while_its_batch_is_read_is_not_written(vesk_program, tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "a", b"listed " * 500)
    os.utime(source / "a", (1_000_000_000, 1_000_000_000))  # the rewrite's time differs by far
    with roundtrip_paused(vesk_program, source, target, "read") as process:
        with open(source / "a", "r+b") as file:
            file.write(b"torn")
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert err.endswith(f"vesk: roundtrip: {source}/a: changed while it was read; not written\n".encode()), err
    assert not (target / "a").exists()


def append_a_zero(path: Path) -> None:
    with path.open("ab") as file:
        file.write(b"\0")


# name, the source's size, what is done to the copy before the compare
LENGTH_CHANGES = [
    ("one byte short", 1000, lambda path: os.truncate(path, 999)),
    ("one byte long", 1000, append_a_zero),
    ("one byte short, ending at a chunk", CHUNK + 1, lambda path: os.truncate(path, CHUNK)),
    ("one byte long, past a chunk", CHUNK, append_a_zero),
    ("one byte short, ending at a range", 2 * RANGE + 1, lambda path: os.truncate(path, 2 * RANGE)),
    ("one byte long, past its last range", 2 * RANGE + 1, append_a_zero),
]


@pytest.mark.parametrize("name, size, change", LENGTH_CHANGES, ids=[c[0] for c in LENGTH_CHANGES])
def test_a_copy_of_another_length_is_never_reported_identical(vesk_program, tmp_path, name, size, change):
    source, target = tmp_path / "source", tmp_path / "target"
    # Zero bytes at both ends, where a compare that loses track of the lengths
    # meets fresh or stale buffer bytes.
    put(source / "f", b"\0" + os.urandom(size - 2) + b"\0")
    with roundtrip_paused(vesk_program, source, target, "compare") as process:
        change(target / "f")
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert f"vesk: roundtrip: {target}/f: differs from {source}/f\n".encode() in err, err
    assert b"0 of 1 files came back identical" in out, out


def flip_byte_at(offset: int):
    def flip(path: Path) -> None:
        with path.open("r+b") as file:
            file.seek(offset)
            byte = file.read(1)
            file.seek(offset)
            file.write(bytes([byte[0] ^ 1]))
    return flip


# Where one byte of a large copy is changed: each range's first and last byte,
# and the file's last, in the middle range and the last one.
FLIPS = [RANGE - 1, RANGE, 2 * RANGE - 1, 2 * RANGE, 2 * RANGE + 99]


@pytest.mark.parametrize("offset", FLIPS)
def test_a_large_copy_compared_in_ranges_is_never_reported_identical_with_one_byte_changed(
        vesk_program, tmp_path, offset):
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "large", os.urandom(2 * RANGE + 100))
    with roundtrip_paused(vesk_program, source, target, "compare") as process:
        flip_byte_at(offset)(target / "large")
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    # Told once, though several ranges run at once.
    assert err.count(b"differs from") == 1, err
    assert f"vesk: roundtrip: {target}/large: differs from {source}/large\n".encode() in err, err
    assert b"0 of 1 files came back identical" in out, out
