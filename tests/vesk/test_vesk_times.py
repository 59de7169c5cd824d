"""`vesk roundtrip` keeps modification times of every range a file system holds,
and reports a time that the file system of DEST could not take as given."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Dict, Iterator

import pytest

from tool_support import mounted, put, run

BILLION = 10**9
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

# Nanoseconds since 1970, as os.utime takes them.
TIMES: Dict[str, int] = {
    "1901-12-13 20:45:52": -(2**31) * BILLION,
    "1969-12-31 23:59:59.5": -BILLION // 2,
    "2038-01-19 03:14:08": 2**31 * BILLION,
    "2300-01-01": 10_413_792_000 * BILLION,
    "2600-01-01": 19_880_899_200 * BILLION,
    "tmpfs latest": INT64_MAX * BILLION,  # tmpfs clamps to whole seconds there
    "tmpfs earliest": INT64_MIN * BILLION,
}
# What ext4 with 256-byte inodes holds: 1901-12-13 20:45:52 to 2446-05-10 22:38:55.
EXT4_HOLDS = {"1901-12-13 20:45:52", "1969-12-31 23:59:59.5", "2038-01-19 03:14:08", "2300-01-01"}


@pytest.fixture
def tmpfs(tmp_path) -> Iterator[Path]:
    yield from mounted("tmpfs", tmp_path)


@pytest.fixture
def ext4(tmp_path) -> Iterator[Path]:
    yield from mounted("ext4", tmp_path)


def dated_tree(root: Path) -> Path:
    for name, ns in TIMES.items():
        put(root / "files" / name, name.encode())
        os.utime(root / "files" / name, ns=(0, ns), follow_symlinks=False)
        assert os.lstat(root / "files" / name).st_mtime_ns == ns, name  # tmpfs holds each as given
    (root / "folder dated 2600").mkdir()
    os.utime(root / "folder dated 2600", ns=(0, TIMES["2600-01-01"]))
    return root


def times_of(root: Path) -> Dict[str, int]:
    return {str(p.relative_to(root)): os.lstat(p).st_mtime_ns for p in root.rglob("*")}


def test_every_time_that_tmpfs_holds_comes_back_as_it_was(vesk_program, tmpfs):
    source = dated_tree(tmpfs / "src")
    done = run(vesk_program, "roundtrip", "-q", source, tmpfs / "dest")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert times_of(tmpfs / "dest") == times_of(source)


def test_a_time_that_dest_cannot_hold_is_reported_never_counted_identical(vesk_program, tmpfs, ext4):
    source = dated_tree(tmpfs / "src")
    destination = ext4 / "dest"
    done = run(vesk_program, "roundtrip", "-q", source, destination)
    assert done.returncode == 1, done.stdout.decode()
    err = done.stderr.decode()
    for name in TIMES:
        reported = f"vesk: roundtrip: {destination}/files/{name}: its modification time did not land as given" in err
        assert reported == (name not in EXT4_HOLDS), (name, err)
        if name in EXT4_HOLDS:
            assert os.lstat(destination / "files" / name).st_mtime_ns == TIMES[name], name
    assert f"{destination}/folder dated 2600: its modification time did not land as given" in err
    # ext4 clamps to its last second, 2446-05-10 22:38:55, and its first.
    assert (f"{destination}/files/2600-01-01: its modification time did not land as given: the file system holds "
            "@15032385535.000000000 for @19880899200.000000000\n") in err
    assert "holds @-2147483648.000000000 for @-9223372036854775808.000000000\n" in err
    held = len(EXT4_HOLDS)
    assert f"result      {held} of {len(TIMES)} files came back identical;" in done.stdout.decode(), done.stdout
