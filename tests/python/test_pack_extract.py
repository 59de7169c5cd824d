"""vesk_native.pack and vesk_native.extract: a tree packed in batches and written
back with two calls, the failures they name, and agreement with `vesk roundtrip`."""

from __future__ import annotations

import errno
import hashlib
import os
import random
import re
import subprocess
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

import vesk_native
from vesk_native import BatchTooSmallError, ExtractError, PackError, ReadStatus

ALL = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                          "batch_create_dirs", "batch_write_files", "fast_crc32", "native_pe_bcj")


def _put(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def _tree(root: Path, pe_image: bytes) -> List[Path]:
    """Small and large files (for a 64 KiB buffer), repeats within and across batches
    and of a large file, empty files, and a real PE image twice."""
    rng = random.Random(3)
    shared, large = rng.randbytes(20_000), rng.randbytes(200_000)
    files = [
        _put(root / "a" / "one.bin", shared),
        _put(root / "a" / "empty", b""),
        _put(root / "b" / "c" / "big.bin", large),
        _put(root / "b" / "notepad.exe", pe_image),
        *[_put(root / "d" / f"{i:02}.bin", rng.randbytes(rng.randrange(1, 30_000))) for i in range(12)],
        _put(root / "e" / "again.bin", shared),
        _put(root / "e" / "big copy.bin", large),
        _put(root / "e" / "empty too", b""),
        _put(root / "e" / "f" / "copy.EXE", pe_image),
        _put(root / "ünï" / "日本.bin", large[:1000]),
    ]
    return files


def _expected_duplicates(paths: List[Path]) -> Dict[int, int]:
    """Independent of the library: each non-empty file whose SHA-256 an earlier one has."""
    first: Dict[Tuple[int, bytes], int] = {}
    duplicates = {}
    for i, path in enumerate(paths):
        data = path.read_bytes()
        if data:
            seen = first.setdefault((len(data), hashlib.sha256(data).digest()), i)
            if seen != i:
                duplicates[i] = seen
    return duplicates


@ALL
def test_a_tree_comes_back_byte_for_byte_through_two_calls(lib, tmp_path, pe_image):
    source, target = tmp_path / "source", tmp_path / "target"
    paths = _tree(source, pe_image)
    (source / "empty folder").mkdir()
    calls: List[Tuple[int, int]] = []
    batches = list(vesk_native.pack(paths, buffer_size=64 * 1024, library=lib,
                                    progress=lambda f, b: calls.append((f, b))))

    total = sum(p.stat().st_size for p in paths)
    assert len(batches) > 3 and calls[-1] == (len(paths), total)
    assert calls == sorted(calls) and len(calls) == len(batches)
    files = sorted((f for b in batches for f in b.files), key=lambda f: f.file_id)
    assert [f.file_id for f in files] == list(range(len(paths)))
    duplicates = {f.file_id: f.duplicate_of for f in files if f.status == ReadStatus.FILE_DUPLICATE}
    assert duplicates == _expected_duplicates(paths)
    assert [p.name for p, f in zip(paths, files) if f.filtered] == ["notepad.exe"]
    for batch in batches:
        assert len(batch.buffer) == batch.packed  # each batch keeps only its packed bytes
        assert all(f.offset is not None and f.offset + f.size <= batch.packed for f in batch.files if f.stored)

    written: List[Tuple[int, int]] = []
    report = vesk_native.extract(batches, lambda p: target / Path(p).relative_to(source),
                                 folders=[target / "empty folder"], library=lib,
                                 progress=lambda f, b: written.append((f, b)))
    assert report.ok and (report.files, report.bytes) == (len(paths), total) == written[-1]
    for path in paths:
        assert (target / path.relative_to(source)).read_bytes() == path.read_bytes(), path
    assert (target / "empty folder").is_dir()


@ALL
def test_a_batch_rebuilt_from_archived_bytes_extracts_like_the_original(lib, tmp_path, pe_image):
    """The interface stores each batch's bytes and files and later makes the batch
    again from read-only bytes: filtered files are decoded in a copy."""
    source = tmp_path / "s"
    paths = [_put(source / "x.dll", pe_image), _put(source / "y.dll", pe_image), _put(source / "z", b"zz")]
    stored = [(bytes(b.data), b.files) for b in vesk_native.pack(paths, library=lib)]
    rebuilt = [vesk_native.PackedBatch(data, files) for data, files in stored]
    for _ in range(2):  # a second extraction of the same batches decodes nothing twice
        target = tmp_path / f"t{_}"
        assert vesk_native.extract(rebuilt, lambda p: target / Path(p).name, library=lib).ok
        assert [(target / p.name).read_bytes() for p in paths] == [pe_image, pe_image, b"zz"]
    assert stored[0][0] != pe_image and isinstance(rebuilt[0].buffer, bytearray)


@ALL
def test_pack_refuses_files_it_cannot_take_and_names_them(lib, tmp_path):
    present = _put(tmp_path / "present", b"data")
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate(1 << 32)  # sparse: 4 GiB without the disk space
    cases = [
        ([tmp_path / "missing"], None, errno.ENOENT, "No such file"),
        ([huge], None, errno.EFBIG, "4 GiB or more"),
        ([tmp_path], None, errno.EISDIR, "not a regular file"),
    ]
    for paths, sizes, number, message in cases:
        calls: List[Tuple[int, int]] = []
        with pytest.raises(PackError, match=message) as caught:
            vesk_native.pack([present, *paths], sizes=sizes, library=lib,
                             progress=lambda f, b: calls.append((f, b)))
        assert isinstance(caught.value, OSError) and caught.value.errno == number
        assert caught.value.filename == str(paths[0]) and str(caught.value).startswith(f"{paths[0]}: ")
        assert calls == []  # refused before anything was read

    short = _put(tmp_path / "short", b"abc")
    with pytest.raises(PackError, match=r"short: is 3 bytes, shorter than the 10"):
        list(vesk_native.pack([present, short], sizes=[4, 10], library=lib))


@ALL
def test_with_errors_reported_every_other_file_is_packed_and_written(lib, tmp_path):
    good = [_put(tmp_path / "in" / f"{i}", bytes([i]) * 100) for i in range(20)]
    blocker = _put(tmp_path / "out" / "5", b"")  # a file where a folder must go
    nested = tmp_path / "in" / "n" / "6"
    _put(nested, b"nested")
    paths = good[:6] + [tmp_path / "in" / "missing", nested] + good[6:]
    batches = list(vesk_native.pack(paths, errors="report", library=lib))
    failed = [f for b in batches for f in b.files if f.error is not None]
    assert [(f.file_id, f.status, f.error.errno) for f in failed] == [(6, ReadStatus.FILE_NOT_READ, errno.ENOENT)]

    def destination(p: object) -> Path:
        relative = Path(str(p)).relative_to(tmp_path / "in")
        return tmp_path / "out" / ("5/under" if relative == Path("n/6") else relative)

    report = vesk_native.extract(batches, destination, errors="report", library=lib)
    assert [e.filename for e in report.failures] == [str(blocker / "under")]
    assert report.failures[0].strerror.startswith("cannot be created")
    assert report.files == 20 and all((tmp_path / "out" / p.name).read_bytes() == p.read_bytes() for p in good)
    with pytest.raises(ExtractError, match="under: cannot be created"):
        vesk_native.extract(vesk_native.pack(paths[7:], library=lib), destination, library=lib)


@ALL
def test_extract_checks_every_crc_and_names_the_file(lib, tmp_path):
    paths = [_put(tmp_path / "a", b"original"), _put(tmp_path / "b", b"original")]
    batch, = vesk_native.pack(paths, library=lib)
    batch.buffer[0] ^= 1  # the archive was damaged
    with pytest.raises(ExtractError, match=r"out-a: its bytes do not match their CRC-32"):
        vesk_native.extract([batch], lambda p: tmp_path / f"out-{Path(p).name}", library=lib)
    report = vesk_native.extract([batch], lambda p: tmp_path / f"out-{Path(p).name}", errors="report",
                                 library=lib)
    assert len(report.failures) == 2 and not (tmp_path / "out-a").exists()  # the copy is damaged too

    # A duplicate whose first copy lies in a batch that was not handed over.
    first, second = vesk_native.pack(paths, buffer_size=8, sizes=[8, 8], library=lib)
    assert second.files[0].status == ReadStatus.FILE_DUPLICATE
    with pytest.raises(ExtractError, match="out-b: is a duplicate of file 0, whose bytes are in no batch"):
        vesk_native.extract([second], lambda p: tmp_path / f"out-{Path(p).name}", library=lib)


@pytest.mark.exports("batch_read_files")
def test_read_batch_raises_when_not_even_the_first_file_fits(lib, tmp_path):
    paths = [_put(tmp_path / "a", b"x" * 10), _put(tmp_path / "b", b"y")]
    with pytest.raises(BatchTooSmallError, match="of 10 bytes, does not fit into the capacity of 9"):
        lib.read_batch(paths, [10, 1], bytearray(9))
    # The loop that the raise keeps from spinning: it ends, or it raises.
    remaining, buffer = list(paths), bytearray(10)
    while remaining:
        remaining = remaining[lib.read_batch(remaining, [p.stat().st_size for p in remaining], buffer).laid_out:]
    assert lib.read_batch([], [], bytearray(0)).laid_out == 0


@pytest.mark.parametrize("arguments, message", [
    (dict(errors="ignore"), "errors must be"),
    (dict(buffer_size=0), "buffer_size"),
    (dict(sizes=[1, 2]), "1 paths, but 2 sizes"),
])
def test_pack_refuses_misuse(lib, tmp_path, arguments, message):
    with pytest.raises(ValueError, match=message):
        vesk_native.pack([_put(tmp_path / "a", b"a")], **arguments, library=lib)
    with pytest.raises(ValueError, match="NUL"):
        vesk_native.pack(["a\0b"], library=lib)


def _summary_count(output: str, field: str) -> int:
    """The first number on vesk's summary line that begins with `field`."""
    line = re.search(rf"^\s*{field}\b\D*(\d+)", output, re.M)
    assert line, f"no {field!r} line in:\n{output}"
    return int(line.group(1))


@ALL
def test_pack_and_vesk_roundtrip_agree_on_a_tree(lib, vesk_program, tmp_path, pe_image):
    source = tmp_path / "source"
    paths = sorted(p for p in _tree(source, pe_image))
    done = subprocess.run([str(vesk_program), "roundtrip", str(source), str(tmp_path / "by vesk")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    files = [f for b in vesk_native.pack(paths, library=lib) for f in b.files]
    assert all(f.status != ReadStatus.FILE_NOT_READ for f in files)
    duplicates = sum(f.status == ReadStatus.FILE_DUPLICATE for f in files)
    filtered = sum(f.filtered for f in files)
    assert (duplicates, filtered) == (len(_expected_duplicates(paths)), 1)
    assert _summary_count(done.stdout, "duplicates") == duplicates
    assert _summary_count(done.stdout, "filtered") == filtered
