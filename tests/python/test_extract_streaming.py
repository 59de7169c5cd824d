"""extract takes batches one at a time and keeps none: a duplicate across batches is
written from its first copy's file, checked; chunked files are written under a
temporary name and come under their own only whole and checked."""

from __future__ import annotations

import gc
import random
import weakref
import zlib
from pathlib import Path
from typing import Callable, Iterator, List, Tuple

import pytest

import vesk_native
from trees import contents, put, temporaries
from vesk_native import ExtractError, PackedBatch, PackedChunk, Progress, ReadStatus

pytestmark = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                                 "batch_create_dirs", "batch_write_files", "fast_crc32", "native_pe_bcj")

Stored = List[Tuple[bytes, bytes]]


def _archive(lib, paths: List[Path], root: Path, buffer_size: int) -> Stored:
    return [(b.to_bytes(), bytes(b.data)) for b in vesk_native.pack(paths, root=root, buffer_size=buffer_size,
                                                                    library=lib)]


def _streamed(stored: Stored, alive: List["weakref.ref[PackedBatch]"]) -> Iterator[PackedBatch]:
    """Batches made from their records as they are asked for, as an archive reader does."""
    for records, payload in stored:
        batch = PackedBatch.from_bytes(records, payload)
        alive.append(weakref.ref(batch))
        yield batch
        del batch


def test_duplicates_across_batches_come_from_written_files_while_no_batch_is_kept(lib, tmp_path, pe_image):
    source = tmp_path / "s"
    rng = random.Random(7)
    shared, big = rng.randbytes(30_000), rng.randbytes(700_000)
    paths = [put(source / "first.bin", shared), put(source / "tool.exe", pe_image),
             *[put(source / f"fill{i}", rng.randbytes(40_000)) for i in range(6)],
             put(source / "later" / "copy.bin", shared), put(source / "later" / "tool copy.exe", pe_image),
             put(source / "big", big), put(source / "later" / "big copy", big)]
    stored = _archive(lib, paths, source, buffer_size=600_000)
    files = [f for records, payload in stored for f in PackedBatch.from_bytes(records, payload).files]
    assert sum(f.status == ReadStatus.FILE_DUPLICATE for f in files) == 3 and len(stored) >= 4

    alive: List["weakref.ref[PackedBatch]"] = []
    held: List[int] = []

    def progress(state: Progress) -> None:
        gc.collect()
        held.append(sum(ref() is not None for ref in alive))

    report = vesk_native.extract(_streamed(stored, alive), into=tmp_path / "t", library=lib, progress=progress)
    assert report.ok and contents(tmp_path / "t") == contents(source)
    assert set(held) == {1}  # only the batch being written


def _first_copy_then(change: Callable[[Path], None], lib, tmp_path: Path) -> ExtractError:
    source, target = tmp_path / "s", tmp_path / "t"
    paths = [put(source / "a", b"A" * 5000), put(source / "b", b"B" * 5000), put(source / "a2", b"A" * 5000)]
    batches = list(vesk_native.pack(paths, root=source, buffer_size=5000, library=lib))

    def progress(state: Progress) -> None:
        if state.files_done == 1:
            change(target / "a")

    with pytest.raises(ExtractError) as caught:
        vesk_native.extract(batches, into=target, library=lib, progress=progress)
    assert not (target / "a2").exists() and temporaries(target) == []
    return caught.value


def _replace(path: Path) -> None:
    put(path.with_name("new"), path.read_bytes())
    path.with_name("new").replace(path)


def _swap_for_a_link(path: Path) -> None:
    put(path.with_name("elsewhere"), path.read_bytes())
    path.unlink()
    path.symlink_to(path.with_name("elsewhere"))


@pytest.mark.parametrize("change", [
    lambda p: p.write_bytes(b"Z" * 5000),                      # same file, other bytes
    _replace,                                                  # a new file with the same bytes
    _swap_for_a_link,                                          # a link to a file with the same bytes
], ids=["rewritten", "replaced", "linked"])
def test_a_first_copy_changed_after_it_was_written_is_not_copied(lib, tmp_path, change):
    error = _first_copy_then(change, lib, tmp_path)
    assert error.filename == str(tmp_path / "t" / "a2")
    assert "first copy" in error.strerror


def _chunked(lib, tmp_path: Path) -> Tuple[Stored, bytes]:
    data = random.Random(2).randbytes(250_000)
    put(tmp_path / "s" / "big", data)
    return _archive(lib, [tmp_path / "s" / "big"], tmp_path / "s", buffer_size=100_000), data


def test_a_chunked_file_that_does_not_match_its_crc_leaves_nothing_behind(lib, tmp_path):
    stored, data = _chunked(lib, tmp_path)
    middle = bytearray(stored[1][1])
    middle[500] ^= 0x40
    damaged = [stored[0], (stored[1][0], bytes(middle)), stored[2]]
    target = tmp_path / "t"
    with pytest.raises(ExtractError, match="big: its chunks hold 250000 bytes of CRC-32 .*; not written"):
        vesk_native.extract(_streamed(damaged, []), into=target, library=lib)
    assert not (target / "big").exists() and temporaries(target) == []
    assert [e.filename for e in vesk_native.verify(_streamed(damaged, []), library=lib).failures] == ["big"]

    # Chunks missing or out of order are refused alike.
    for broken in ([stored[0], stored[2]], stored[:2]):
        report = vesk_native.extract(_streamed(broken, []), into=target, errors="report", library=lib)
        assert len(report.failures) == 1 and not (target / "big").exists() and temporaries(target) == []
    assert vesk_native.extract(_streamed(stored, []), into=target, library=lib).ok
    assert (target / "big").read_bytes() == data


def test_batches_made_by_hand_hold_chunks_anywhere_in_their_payload(lib, tmp_path):
    """What the records allow: a chunk after a stored file in one payload."""
    whole = b"0123456789" * 3
    files = [vesk_native.PackedFile(0, "small", 4, ReadStatus.FILE_STORED, zlib.crc32(b"abcd"), -1, 0),
             vesk_native.PackedFile(1, "chunked", len(whole), ReadStatus.FILE_STORED, 0, -1, None, chunked=True)]
    first = PackedBatch(b"abcd" + whole[:20], files, [PackedChunk(1, 0, 0, 20, 4)])
    second = PackedBatch(whole[20:], [], [PackedChunk(1, 1, 20, 10, 0, zlib.crc32(whole))])
    assert vesk_native.extract([first, second], into=tmp_path, library=lib).ok
    assert contents(tmp_path) == {"small": b"abcd", "chunked": whole}


def _chunked_by_hand() -> Tuple[bytes, vesk_native.PackedFile, PackedChunk, PackedChunk]:
    """A file of 30 bytes in two chunks: 20 bytes, then the last 10 with the file's CRC-32."""
    whole = b"0123456789" * 3
    record = vesk_native.PackedFile(1, "chunked", len(whole), ReadStatus.FILE_STORED, 0, -1, None, chunked=True)
    return whole, record, PackedChunk(1, 0, 0, 20, 0), PackedChunk(1, 1, 20, 10, 20, zlib.crc32(whole))


def test_swapped_chunks_are_refused_where_they_come_not_only_at_the_end(lib, tmp_path):
    whole, record, first, last = _chunked_by_hand()
    swapped = PackedBatch(whole, [record], [last, first])
    with pytest.raises(ExtractError, match="chunked: its chunk 1 comes out of order"):
        vesk_native.extract([swapped], into=tmp_path, library=lib)
    assert contents(tmp_path) == {} and temporaries(tmp_path) == []


def test_a_cancel_set_between_two_chunks_of_one_batch_is_seen_before_the_second(lib, tmp_path):
    whole, record, first, last = _chunked_by_hand()

    class SetOnceTheFirstChunkIsOnDisk:
        def is_set(self) -> bool:
            return any(p.stat().st_size >= 20 for p in tmp_path.rglob("*") if p.is_file())

    with pytest.raises(vesk_native.Cancelled):
        vesk_native.extract([PackedBatch(whole, [record], [first, last])], into=tmp_path, library=lib,
                            cancel=SetOnceTheFirstChunkIsOnDisk())
    assert contents(tmp_path) == {} and temporaries(tmp_path) == []


def test_verify_refuses_a_chunk_without_its_record_as_extract_does(lib, tmp_path):
    whole = b"0123456789" * 3
    orphan = PackedBatch(whole, [], [PackedChunk(1, 0, 0, len(whole), 0, zlib.crc32(whole))])
    verified = vesk_native.verify([orphan], library=lib)
    extracted = vesk_native.extract([orphan], into=tmp_path, errors="report", library=lib)
    assert [str(f) for f in verified.failures] == [str(f) for f in extracted.failures] != []
