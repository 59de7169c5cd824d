"""vesk_native.pack, extract and verify: a tree packed in batches, stored as records,
written back, the failures they name, and agreement with `vesk roundtrip`."""

from __future__ import annotations

import errno
import os
import random
import re
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

import vesk_native
from trees import contents, expected_duplicates, put, temporaries
from vesk_native import BatchTooSmallError, ExtractError, PackedBatch, PackError, Progress, ReadStatus

ALL = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                          "batch_create_dirs", "batch_write_files", "fast_crc32", "native_pe_bcj")
BUFFER = 600_000  # holds the PE image whole; the large files go in chunks


def _tree(root: Path, pe_image: bytes) -> List[Path]:
    """Small files and files larger than BUFFER, repeats within and across batches and
    of a chunked file, empty files, and a real PE image twice."""
    rng = random.Random(3)
    shared, large = rng.randbytes(20_000), rng.randbytes(1_300_000)
    return [
        put(root / "a" / "one.bin", shared),
        put(root / "a" / "empty", b""),
        put(root / "b" / "c" / "big.bin", large),
        put(root / "b" / "notepad.exe", pe_image),
        *[put(root / "d" / f"{i:02}.bin", rng.randbytes(rng.randrange(1, 80_000))) for i in range(12)],
        put(root / "e" / "again.bin", shared),
        put(root / "e" / "big copy.bin", large),
        put(root / "e" / "empty too", b""),
        put(root / "e" / "f" / "copy.EXE", pe_image),
        put(root / "ünï" / "日本.bin", large[:1000]),
    ]


@ALL
def test_a_tree_comes_back_byte_for_byte_and_its_batches_stay_as_they_were(lib, tmp_path, pe_image):
    source, target = tmp_path / "source", tmp_path / "target"
    paths = _tree(source, pe_image)
    calls: List[Progress] = []
    batches = list(vesk_native.pack(paths, root=source, buffer_size=BUFFER, library=lib, progress=calls.append))

    total = sum(p.stat().st_size for p in paths)
    assert calls[-1][:4] == (len(paths), len(paths), total, total) and calls[-1].path == str(paths[-1])
    assert [c.bytes_done for c in calls] == sorted(c.bytes_done for c in calls) and len(calls) == len(batches)
    files = sorted((f for b in batches for f in b.files), key=lambda f: f.file_id)
    assert [f.file_id for f in files] == list(range(len(paths)))
    assert [f.name for f in files] == [p.relative_to(source).as_posix() for p in paths]
    duplicates = {f.file_id: f.duplicate_of for f in files if f.status == ReadStatus.FILE_DUPLICATE}
    assert duplicates == expected_duplicates(paths)
    assert [f.name for f in files if f.filtered] == ["b/notepad.exe"]
    assert [f.name for f in files if f.chunked] == ["b/c/big.bin"]
    chunks = [c for b in batches for c in b.chunks]
    assert [(c.number, c.length) for c in chunks] == [(0, BUFFER), (1, BUFFER), (2, 100_000)]
    assert [c.last for c in chunks] == [False, False, True] and all(b.packed <= BUFFER for b in batches)

    payloads = [bytes(b.data) for b in batches]
    written: List[Progress] = []
    report = vesk_native.extract(batches, into=target, folders=["empty folder"], library=lib,
                                 progress=written.append)
    assert report.ok and (report.files, report.bytes) == (len(paths), total)
    assert written[-1][:4] == (len(paths), len(paths), total, total)
    assert contents(target) == contents(source) and (target / "empty folder").is_dir()
    assert temporaries(target) == []
    assert [bytes(b.data) for b in batches] == payloads  # filtered slices were decoded elsewhere
    assert vesk_native.verify(batches, library=lib).ok


@ALL
def test_records_and_payloads_stored_apart_are_extracted_by_a_fresh_process(lib, tmp_path, pe_image):
    source, archive, target = tmp_path / "s", tmp_path / "archive", tmp_path / "t"
    paths = [put(source / "x.dll", pe_image), put(source / "y.dll", pe_image), put(source / "z", b"zz"),
             put(source / "big", random.Random(1).randbytes(300_000))]
    archive.mkdir()
    for i, batch in enumerate(vesk_native.pack(paths, root=source, buffer_size=100_000, library=lib)):
        (archive / f"{i:03}.records").write_bytes(batch.to_bytes())
        (archive / f"{i:03}.payload").write_bytes(batch.data)
    script = """
import sys
from pathlib import Path
import vesk_native
archive, target, library = map(Path, sys.argv[1:])
def batches():
    for records in sorted(archive.glob("*.records")):
        yield vesk_native.PackedBatch.from_bytes(records.read_bytes(), records.with_suffix(".payload").read_bytes())
lib = vesk_native.load(library)
assert vesk_native.verify(batches(), library=lib).ok
print(vesk_native.extract(batches(), into=target, library=lib).files)
"""
    environment = dict(os.environ, PYTHONPATH=str(Path(vesk_native.__file__).parents[1]))
    done = subprocess.run([sys.executable, "-c", script, str(archive), str(target), str(lib.path)],
                          capture_output=True, text=True, timeout=60, env=environment)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["4"] and contents(target) == contents(source)


def test_records_refuse_damage_and_payloads_that_do_not_fit():
    files = [vesk_native.PackedFile(0, "a", 3, ReadStatus.FILE_STORED, 0x352441C2, -1, 0),
             vesk_native.PackedFile(1, b"b\xff", 3, ReadStatus.FILE_DUPLICATE, 0x352441C2, 0, None)]
    batch = PackedBatch(b"abc", files)
    records = batch.to_bytes()
    again = PackedBatch.from_bytes(records, b"abc")
    assert again.files == batch.files and isinstance(again.files[1].name, bytes)
    cases = [
        (records[:10], b"abc", "shorter than their header"),
        (b"XXXX" + records[4:], b"abc", "wrong magic"),
        (records[:4] + b"\x03" + records[5:], b"abc", "version 3"),
        (records, b"ab", "payload of 3 bytes, given 2"),
        (records[:-1], b"abc", "cut short"),
        (records + b"\0", b"abc", "1 bytes past the last record"),
        (records[:40 + 28] + b"\x09" + records[40 + 29:], b"abc", "status 9"),
    ]
    for damaged, payload, message in cases:
        with pytest.raises(ValueError, match=message):
            PackedBatch.from_bytes(damaged, payload)
    far = PackedBatch(b"abc", [files[0]._replace(offset=1)]).to_bytes()
    with pytest.raises(ValueError, match="lie outside the payload"):
        PackedBatch.from_bytes(far, b"abc")


@ALL
def test_pack_names_the_files_it_cannot_take_with_the_built_in_error(lib, tmp_path):
    present = put(tmp_path / "present", b"data")
    os.mkfifo(tmp_path / "pipe")
    cases = [
        (tmp_path / "missing", FileNotFoundError, errno.ENOENT, "No such file"),
        (tmp_path / "pipe", PackError, None, "not a regular file, a folder or a symbolic link"),
    ]
    for path, kind, number, message in cases:
        calls: List[Progress] = []
        batches = vesk_native.pack([present, path], library=lib, progress=calls.append)
        assert calls == []  # nothing is looked at before the first next()
        with pytest.raises(PackError, match=message) as caught:
            list(batches)
        assert isinstance(caught.value, kind) and caught.value.errno == number
        assert caught.value.filename == str(path) and str(caught.value).startswith(f"{path}: ")


@ALL
def test_a_file_past_4_gib_is_packed_in_chunks(lib, tmp_path):
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        f.truncate((1 << 32) + 1)  # sparse: past the calls' 32-bit sizes without the disk space
    batches = vesk_native.pack([huge], buffer_size=1 << 20, dedup=False, library=lib)
    first = next(batches)
    batches.close()
    assert [(f.size, f.chunked) for f in first.files] == [((1 << 32) + 1, True)]
    assert first.chunks == (vesk_native.PackedChunk(0, 0, 0, 1 << 20, 0, None),)


@ALL
def test_with_errors_reported_every_other_file_is_packed_and_written(lib, tmp_path):
    good = [put(tmp_path / "in" / f"{i}", bytes([i]) * 100) for i in range(20)]
    blocker = put(tmp_path / "out" / "blocker", b"")  # a file where a folder must go
    nested = put(tmp_path / "in" / "n" / "6", b"nested")
    paths = good[:6] + [tmp_path / "in" / "missing", nested] + good[6:]
    batches = list(vesk_native.pack(paths, root=tmp_path / "in", errors="report", library=lib))
    failed = [f for b in batches for f in b.files if f.error is not None]
    assert [(f.file_id, f.status, f.error.errno) for f in failed] == [(6, ReadStatus.FILE_NOT_READ, errno.ENOENT)]

    def destination(name: str) -> Path:
        return tmp_path / "out" / ("blocker/under" if name == "n/6" else name)

    report = vesk_native.extract(batches, destination_of=destination, errors="report", library=lib)
    assert [e.filename for e in report.failures] == ["missing", str(blocker / "under")]
    assert "not in the archive" in report.failures[0].strerror and isinstance(report.failures[1], NotADirectoryError)
    assert report.files == 20 and all((tmp_path / "out" / p.name).read_bytes() == p.read_bytes() for p in good)
    with pytest.raises(ExtractError, match="under: cannot be created"):
        vesk_native.extract(vesk_native.pack(paths[7:], root=tmp_path / "in", library=lib),
                            destination_of=destination, library=lib)
    assert temporaries(tmp_path / "out") == []


@ALL
def test_extract_and_verify_check_every_crc_and_name_the_file(lib, tmp_path, pe_image):
    paths = [put(tmp_path / "a", b"original"), put(tmp_path / "b", b"original"), put(tmp_path / "p.exe", pe_image)]
    batch, = vesk_native.pack(paths, root=tmp_path, library=lib)
    for name in ("a", "p.exe"):  # an archive damaged by one byte, in a plain and in a filtered file
        damaged = bytearray(batch.data)
        place = next(f.offset for f in batch.files if f.name == name)
        damaged[place + 100 if name == "p.exe" else place] ^= 1
        broken = PackedBatch(damaged, batch.files)
        expected = [name, "b"] if name == "a" else [name]  # b is a duplicate of a
        assert [e.filename for e in vesk_native.verify([broken], library=lib).failures] == expected
        out = tmp_path / f"out-{name}"
        with pytest.raises(ExtractError, match=f"{name}: its bytes do not match their CRC-32"):
            vesk_native.extract([broken], into=out, library=lib)
        assert not (out / name).exists() and temporaries(out) == []

    # A duplicate whose first copy lies in a batch that was not handed over.
    first, second = vesk_native.pack(paths[:2], root=tmp_path, buffer_size=8, library=lib)
    assert second.files[0].status == ReadStatus.FILE_DUPLICATE
    with pytest.raises(ExtractError, match="b: is a duplicate of file 0, whose record does not come before it"):
        vesk_native.extract([second], into=tmp_path / "lone", library=lib)
    assert not vesk_native.verify([second], library=lib).ok


@pytest.mark.exports("batch_read_files")
def test_read_batch_raises_when_not_even_the_first_file_fits(lib, tmp_path):
    paths = [put(tmp_path / "a", b"x" * 10), put(tmp_path / "b", b"y")]
    with pytest.raises(BatchTooSmallError, match="of 10 bytes, does not fit into the capacity of 9"):
        lib.read_batch(paths, [10, 1], bytearray(9))
    # The loop that the raise keeps from spinning: it ends, or it raises.
    remaining, buffer = list(paths), bytearray(10)
    while remaining:
        remaining = remaining[lib.read_batch(remaining, [p.stat().st_size for p in remaining], buffer).laid_out:]
    assert lib.read_batch([], [], bytearray(0)).laid_out == 0


@pytest.mark.parametrize("arguments, kind, message", [
    (dict(errors="ignore"), ValueError, "errors must be"),
    (dict(buffer_size=0), ValueError, "buffer_size"),
    (dict(root="/elsewhere"), ValueError, "does not lie inside the root"),
])
def test_pack_refuses_misuse_at_the_call(lib, tmp_path, arguments, kind, message):
    with pytest.raises(kind, match=message):
        vesk_native.pack([put(tmp_path / "a", b"a")], **arguments, library=lib)
    with pytest.raises(ValueError, match="NUL"):
        vesk_native.pack(["a\0b"], library=lib)


def test_extract_refuses_misuse_at_the_call(lib, tmp_path):
    for arguments in (dict(), dict(into=tmp_path, destination_of=str), dict(into=str)):
        with pytest.raises(TypeError):
            vesk_native.extract([], **arguments, library=lib)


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
    assert (duplicates, filtered) == (len(expected_duplicates(paths)), 1)
    assert _summary_count(done.stdout, "duplicates") == duplicates
    assert _summary_count(done.stdout, "filtered") == filtered
