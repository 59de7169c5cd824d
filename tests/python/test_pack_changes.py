"""pack looks at each file when it reads it, and again after: a file that changes
after pack() is called is packed as it then is; one that changes while it is
read is reported, never stored as a state it never had."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Callable, List

import pytest

import vesk_native
from trees import contents, put, temporaries
from vesk_native import PackError, Progress, ReadStatus

pytestmark = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                                 "batch_create_dirs", "batch_write_files", "fast_crc32")


def _replace(path: Path, data: bytes) -> None:
    """A new file under the old name, as editors save."""
    put(path.with_name(path.name + ".new"), data)
    os.replace(path.with_name(path.name + ".new"), path)


@pytest.mark.parametrize("change", [
    lambda p: p.write_bytes(p.read_bytes() + b"-grown" * 20_000),
    lambda p: p.write_bytes(p.read_bytes()[:100]),
    lambda p: _replace(p, b"another file altogether"),
], ids=["grown", "shrunk", "replaced"])
def test_a_file_changed_after_pack_is_called_is_packed_as_it_is_read(lib, tmp_path, change):
    source = tmp_path / "s"
    put(source / "other", b"other")
    path = put(source / "f", b"x" * 500)
    batches = vesk_native.pack([source / "other", path], root=source, buffer_size=64 * 1024, library=lib)
    change(path)
    assert vesk_native.extract(batches, into=tmp_path / "t", library=lib).ok
    assert contents(tmp_path / "t") == contents(source)


def _changing_after_read(lib, monkeypatch, victim: Path) -> None:
    """Makes every read_batch call grow `victim` once it has read it."""
    read = lib.read_batch

    def read_then_change(*arguments, **keywords):
        result = read(*arguments, **keywords)
        with open(victim, "ab") as f:
            f.write(b"more")
        return result

    monkeypatch.setattr(lib, "read_batch", read_then_change)


def test_a_file_that_changes_while_its_batch_is_read_is_reported(lib, tmp_path, monkeypatch):
    source = tmp_path / "s"
    paths = [put(source / "a", b"first"), put(source / "victim", b"v" * 1000), put(source / "copy", b"v" * 1000),
             put(source / "z", b"last")]
    _changing_after_read(lib, monkeypatch, paths[1])
    with pytest.raises(PackError, match="victim: changed while it was read"):
        list(vesk_native.pack(paths, root=source, library=lib))

    put(paths[1], b"v" * 1000)
    batches = list(vesk_native.pack(paths, root=source, errors="report", library=lib))
    files = {f.name: f for b in batches for f in b.files}
    assert files["victim"].status == ReadStatus.FILE_NOT_READ
    assert "changed while it was read" in str(files["victim"].error)
    # Its copy was found as its duplicate; as no first copy is kept, it is stored in full.
    assert files["copy"].status == ReadStatus.FILE_STORED and files["copy"].error is None
    report = vesk_native.extract(batches, into=tmp_path / "t", errors="report", library=lib)
    assert [(e.filename, e.strerror) for e in report.failures] == \
        [("victim", "is not in the archive: it could not be read when it was packed")]
    assert contents(tmp_path / "t") == {"a": b"first", "copy": b"v" * 1000, "z": b"last"}


def _on_first_chunk(action: Callable[[], None]) -> Callable[[Progress], None]:
    done: List[bool] = []

    def progress(state: Progress) -> None:
        if not done:
            done.append(True)
            action()
    return progress


def test_a_chunked_file_that_changes_between_chunks_is_reported_and_never_extracted(lib, tmp_path):
    source = tmp_path / "s"
    big = put(source / "big", bytes(range(256)) * 1000)
    put(source / "small", b"small")

    def overwrite_the_middle() -> None:
        with open(big, "r+b") as f:
            f.seek(150_000)
            f.write(b"changed")

    with pytest.raises(PackError, match="big: changed while it was read"):
        list(vesk_native.pack([big], root=source, buffer_size=100_000, library=lib,
                              progress=_on_first_chunk(overwrite_the_middle)))

    put(big, bytes(range(256)) * 1000)
    copies = [put(source / f"copy {i}", bytes(range(256)) * 1000) for i in range(2)]  # big's bytes before the change
    batches = list(vesk_native.pack([big, *copies, source / "small"], root=source, buffer_size=100_000,
                                    errors="report", library=lib, progress=_on_first_chunk(overwrite_the_middle)))
    assert [f.status for b in batches for f in b.files if f.name == "big"] == \
        [ReadStatus.FILE_STORED, ReadStatus.FILE_NOT_READ]  # its first chunk went out before the change
    # Its first copy was never whole: the first repeat is stored in full, the second is its duplicate.
    assert [(f.chunked, f.duplicate_of) for b in batches for f in b.files if f.name.startswith("copy")] == \
        [(True, -1), (False, 1)]
    target = tmp_path / "t"
    report = vesk_native.extract(batches, into=target, errors="report", library=lib)
    assert [e.filename for e in report.failures] == ["big"] and "not in the archive" in report.failures[0].strerror
    assert contents(target) == {"small": b"small", "copy 0": copies[0].read_bytes(), "copy 1": copies[1].read_bytes()}
    assert temporaries(target) == []
    assert [e.filename for e in vesk_native.verify(batches, library=lib).failures] == ["big"]
