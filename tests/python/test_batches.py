"""batch_create_dirs, batch_read_files and batch_write_files through the binding, as the
interface packs a folder into batches and extracts them again."""

from __future__ import annotations

import random
import zlib
from pathlib import Path

import pytest

from vesk_native import LargeFileResult, ReadStatus, WriteBatchResult, WriteResult

READ = pytest.mark.exports("dedup_create", "dedup_destroy", "batch_read_files")
WRITE = pytest.mark.exports("batch_write_files")
DIRS = pytest.mark.exports("batch_create_dirs")

S = ReadStatus


def _write(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


@DIRS
def test_create_dirs_makes_whole_chains_and_counts_non_null_entries(lib, tmp_path):
    wanted = [tmp_path / "a" / "b" / "c", None, tmp_path / "ünï" / "日本" / "📁", tmp_path / "a"]
    assert lib.create_dirs(wanted) == 3
    assert all(p.is_dir() for p in wanted if p is not None)
    assert lib.create_dirs([]) == 0


@READ
@WRITE
@DIRS
def test_a_packed_batch_comes_back_file_for_file(lib, tmp_path, pe_image):
    rng = random.Random(7)
    shared = rng.randbytes(5000)
    contents = {
        "empty": b"",
        "one": b"1",
        "seven": b"7" * 7,
        "eight": rng.randbytes(8),
        "deep/er/still/shared": shared,
        "copy of shared": shared,
        "tools/app.exe": pe_image,
        "tools/copy of app.exe": pe_image,
        "big": rng.randbytes(300_000),
        "ünïcødé/😀.txt": "grüße".encode(),
    }
    source = tmp_path / "src"
    names = list(contents)
    paths = [_write(source / n, contents[n]) for n in names]
    sizes = [len(contents[n]) for n in names]
    buffer = bytearray(sum(sizes))

    with lib.dedup_table() as table:
        batch = lib.read_batch(paths, sizes, buffer, dedup_flags=[1] * len(names),
                               filter_flags=[n.endswith(".exe") for n in names], table=table)

    by_name = dict(zip(names, batch.files))
    assert batch.laid_out == len(names)
    assert [f.crc for f in batch.files] == [zlib.crc32(contents[n]) for n in names]
    assert by_name["empty"].status == S.FILE_STORED
    assert by_name["copy of shared"][:3] == (S.FILE_DUPLICATE, zlib.crc32(shared), names.index("deep/er/still/shared"))
    assert by_name["tools/app.exe"].status == S.FILE_STORED_FILTERED
    assert by_name["tools/copy of app.exe"].duplicate_of == names.index("tools/app.exe")
    assert batch.packed == sum(sizes) - len(shared) - len(pe_image)

    # Extract: the folders first, then the stored files, then each duplicate
    # from its first copy's bytes, which the first call has decoded in place.
    target = tmp_path / "dest"
    out = [target / n for n in names]
    assert lib.create_dirs(sorted({p.parent for p in out})) == len({p.parent for p in out})
    stored = [i for i, f in enumerate(batch.files) if f.stored]
    assert lib.write_batch([out[i] for i in stored], [sizes[i] for i in stored],
                           [batch.files[i].offset for i in stored],
                           [batch.files[i].crc for i in stored], buffer,
                           filter_flags=[batch.files[i].filtered for i in stored]) == WriteBatchResult(WriteResult.WRITE_OK, -1, 0)
    copies = [i for i, f in enumerate(batch.files) if f.status == S.FILE_DUPLICATE]
    assert lib.write_batch([out[i] for i in copies], [sizes[i] for i in copies],
                           [batch.files[batch.files[i].duplicate_of].offset for i in copies],
                           [batch.files[i].crc for i in copies], buffer).ok
    assert {n: (target / n).read_bytes() for n in names} == contents


@READ
def test_layout_stops_at_the_first_file_that_does_not_fit(lib, tmp_path):
    paths = [_write(tmp_path / f"f{i}", bytes([i]) * size) for i, size in enumerate([10, 20, 30])]
    buffer = bytearray(100)
    assert lib.read_batch(paths, [10, 20, 30], buffer, capacity=59).laid_out == 2
    full = lib.read_batch(paths, [10, 20, 30], buffer, capacity=60)
    assert full.laid_out == 3 and full.packed == 60
    assert buffer[:60] == b"\0" * 10 + b"\1" * 20 + b"\2" * 30


@READ
def test_an_unreadable_file_leaves_no_gap(lib, tmp_path):
    first = _write(tmp_path / "first", b"A" * 5)
    last = _write(tmp_path / "last", b"C" * 5)
    short = _write(tmp_path / "short", b"B" * 4)
    buffer = bytearray(20)
    batch = lib.read_batch([first, tmp_path / "missing", short, last], [5, 5, 5, 5], buffer)
    assert [f.status for f in batch.files] == [S.FILE_STORED, S.FILE_NOT_READ, S.FILE_NOT_READ, S.FILE_STORED]
    assert [f.offset for f in batch.files] == [0, None, None, 5]
    assert (batch.packed, buffer[:10]) == (10, bytearray(b"AAAAACCCCC"))


@READ
@pytest.mark.exports("check_large_file_dedup")
def test_batches_and_large_files_share_one_table(lib, tmp_path):
    data = random.Random(9).randbytes(3_000_000)
    a, b, c = (_write(tmp_path / n, data) for n in "abc")
    buffer = bytearray(len(data))
    with lib.dedup_table() as table:
        assert lib.read_batch([a], [len(data)], buffer, file_ids=[40], dedup_flags=[1], table=table).files[0].status == S.FILE_STORED
        assert lib.check_large_file_dedup(b, len(data), 41, table) == LargeFileResult(True, zlib.crc32(data), 40)
        later = lib.read_batch([c], [len(data)], buffer, file_ids=[42], dedup_flags=b"\1", table=table)
        assert (later.packed, later.files[0].duplicate_of) == (0, 40)


@WRITE
def test_write_failures_name_the_file(lib, tmp_path):
    data = b"good" + b"bad!" + b"late"
    paths = [tmp_path / "0", tmp_path / "1", tmp_path / "2"]
    crcs = [zlib.crc32(b"good"), 0x12345678, zlib.crc32(b"late")]
    assert lib.write_batch(paths, [4, 4, 4], [0, 4, 8], crcs, data) == WriteBatchResult(
        WriteResult.WRITE_CRC_MISMATCH, 1, zlib.crc32(b"bad!"))
    assert [p.exists() for p in paths] == [True, False, False]

    nowhere = tmp_path / "no such folder" / "f"
    assert lib.write_batch([nowhere], [4], [0], [zlib.crc32(b"good")], data) == WriteBatchResult(
        WriteResult.WRITE_OPEN_FAILED, 0, 0)
    assert lib.write_batch([], [], [], [], b"") == WriteBatchResult(WriteResult.WRITE_OK, -1, 0)


@WRITE
def test_a_large_batch_goes_through_the_thread_pool(lib, tmp_path):
    rng = random.Random(11)
    files = [rng.randbytes(rng.randrange(0, 5000)) for _ in range(64)]
    buffer = b"".join(files)
    offsets = [sum(map(len, files[:i])) for i in range(len(files))]
    paths = [tmp_path / f"{i:02}" for i in range(len(files))]
    crcs = [zlib.crc32(f) for f in files]
    assert lib.write_batch(paths, list(map(len, files)), offsets, crcs, buffer).ok
    assert [p.read_bytes() for p in paths] == files

    crcs[20] ^= 1
    crcs[50] ^= 1
    outcome = lib.write_batch(paths, list(map(len, files)), offsets, crcs, buffer)
    assert outcome.result == WriteResult.WRITE_CRC_MISMATCH and outcome.failed_index in (20, 50)
    assert outcome.actual_crc == zlib.crc32(files[outcome.failed_index])


@READ
def test_empty_batches_do_nothing(lib):
    batch = lib.read_batch([], [], bytearray(0))
    assert (batch.packed, batch.files) == (0, ())
