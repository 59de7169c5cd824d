"""extract stays inside DEST: a folder link or a file link planted there is never
followed, and verify, which walks the batches as extract does with the writes
left out, agrees with extract on every batch of a hostile corpus."""

from __future__ import annotations

import errno
import os
import random
import struct
import sys
import zlib
from pathlib import Path
from typing import Callable, List, Optional, Sequence

import pytest

import vesk_native
from trees import contents, put, temporaries
from vesk_native import ExtractError, PackedBatch, PackedChunk, PackedFile, ReadStatus

pytestmark = [pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                                  "batch_create_dirs", "batch_write_files", "fast_crc32", "native_pe_bcj"),
              pytest.mark.skipif(sys.platform == "win32", reason="symbolic links need privileges on Windows")]

S = ReadStatus


def _pack(lib, root: Path, names: Sequence[str], data: Callable[[int], bytes], buffer_size: int = 1 << 20
          ) -> List[PackedBatch]:
    paths = [put(root / name, data(i)) for i, name in enumerate(names)]
    return list(vesk_native.pack(paths, root=root, buffer_size=buffer_size, library=lib))


def test_a_member_under_a_planted_folder_link_is_refused_and_nothing_is_written_outside(lib, tmp_path, reaching):
    outside, target = tmp_path / "outside", tmp_path / "target"
    outside.mkdir()
    target.mkdir()
    (target / "sub").symlink_to(outside, target_is_directory=True)
    (target / "deep").mkdir()
    (target / "deep" / "er").symlink_to(outside, target_is_directory=True)
    rng = random.Random(2)
    big, other = rng.randbytes(50_000), rng.randbytes(50_000)
    # A plain file and its duplicates, a chunked file and its duplicates, and a chunked file under a link.
    batches = _pack(lib, tmp_path / "source", ["a", "sub/x", "sub/y", "ok/big", "deep/er/big", "sub/big", "sub/c"],
                    lambda i: b"same" if i < 3 else big if i < 6 else other, buffer_size=20_000)
    report = vesk_native.extract(batches, into=target, errors="report", library=lib)
    assert sorted(os.listdir(outside)) == []
    refused = {e.filename: e for e in report.failures}
    assert sorted(refused) == sorted(str(target / n) for n in ("sub/x", "sub/y", "deep/er/big", "sub/big", "sub/c"))
    assert all(isinstance(e, vesk_native.OutsideDestinationError) and e.errno == errno.ELOOP
               and "symbolic link" in e.strerror for e in refused.values())
    assert report.files == 2 and (target / "ok" / "big").read_bytes() == big and temporaries(target) == []
    with pytest.raises(ExtractError) as caught:
        vesk_native.extract(batches, into=target, overwrite=True, library=lib)
    assert caught.value.errno == errno.ELOOP and os.listdir(outside) == []
    # The folders asked for are reached alike.
    report = vesk_native.extract([], into=target, folders=["sub/made"], errors="report", library=lib)
    assert [e.errno for e in report.failures] == [errno.ELOOP] and os.listdir(outside) == []


def test_a_planted_file_link_is_replaced_or_reported_never_written_through(lib, tmp_path, reaching):
    outside = put(tmp_path / "outside" / "precious", b"keep")
    batches = _pack(lib, tmp_path / "source", ["x", "y"], lambda i: b"new bytes %d" % i)
    for overwrite in (False, True):
        target = tmp_path / f"target-{overwrite}"
        target.mkdir()
        (target / "x").symlink_to(outside)
        (target / "y").symlink_to(outside)
        report = vesk_native.extract(batches, into=target, overwrite=overwrite, errors="report", library=lib)
        assert outside.read_bytes() == b"keep"
        if overwrite:
            assert report.ok and not (target / "x").is_symlink() and (target / "y").read_bytes() == b"new bytes 1"
        else:
            assert [e.errno for e in report.failures] == [errno.EEXIST] * 2


def test_a_name_too_long_for_the_system_is_reported_without_ending_the_call(lib, tmp_path):
    deep = "/".join(["d"] * 3000) + "/f"
    records = [PackedFile(0, deep, 1, S.FILE_STORED, zlib.crc32(b"x"), -1, 0),
               PackedFile(1, "fine", 1, S.FILE_STORED, zlib.crc32(b"x"), -1, 0)]
    report = vesk_native.extract([PackedBatch(b"x", records)], into=tmp_path / "t", errors="report", library=lib)
    assert [e.errno for e in report.failures] == [errno.ENAMETOOLONG] and report.files == 1
    assert not vesk_native.verify([PackedBatch(b"x", records)], library=lib).ok


# ---- verify and extract agree ------------------------------------------------------

def _crc(data: bytes) -> int:
    return zlib.crc32(data)


def _hand_made() -> List[List[PackedBatch]]:
    """Crafted batches on which a separate checker once drifted from extract."""
    a, b = b"alpha", b"bravo!"
    stored = PackedFile(0, "a", 5, S.FILE_STORED, _crc(a), -1, 0)
    dup = PackedFile(1, "b", 5, S.FILE_DUPLICATE, _crc(a), 0, None)
    big = b"0123456789" * 3
    head = PackedFile(5, "big", 30, S.FILE_STORED, 0, -1, None, chunked=True)
    c0, c1, c2 = (PackedChunk(5, n, n * 10, 10, 0, _crc(big) if n == 2 else None) for n in range(3))
    piece = big[:10]
    return [
        [PackedBatch(a, [stored, dup, PackedFile(2, "c", 5, S.FILE_DUPLICATE, _crc(a), 1, None)])],  # dup of a dup
        [PackedBatch(a, [PackedFile(2, "c", 5, S.FILE_DUPLICATE, _crc(a), 0, None), stored])],      # points forward
        [PackedBatch(a, [stored, PackedFile(0, "again", 5, S.FILE_STORED, _crc(a), -1, 0)])],        # id used twice
        [PackedBatch(a, [stored, dup]), PackedBatch(a, [stored._replace(name="z")])],                # id again later
        [PackedBatch(piece, [head], [c0]), PackedBatch(big[10:20], [], [c1]),
         PackedBatch(big[20:], [], [c2]), PackedBatch(big[20:], [], [c2])],                          # two last chunks
        [PackedBatch(piece, [head], [c0]), PackedBatch(big[10:20], [], [c1]),
         PackedBatch(big[10:20], [], [c1]), PackedBatch(big[20:], [], [c2])],                        # chunk batch twice
        [PackedBatch(piece, [head], [c0])],                                                          # no last chunk
        [PackedBatch(piece, [], [c0])],                                                              # chunk, no record
        [PackedBatch(a + b, [stored, PackedFile(3, "a/under", 6, S.FILE_STORED, _crc(b), -1, 5)])],  # file as folder
        [PackedBatch(a + b, [PackedFile(3, "a/under", 6, S.FILE_STORED, _crc(b), -1, 5), stored])],  # folder as file
        [PackedBatch(a, [stored, PackedFile(4, "A", 5, S.FILE_DUPLICATE, _crc(a), 0, None)])],
        [PackedBatch(a, [stored, PackedFile(4, "gone", 0, S.FILE_NOT_READ, 0, -1, None)])],          # not read
        [PackedBatch(a, [stored, PackedFile(4, "../up", 5, S.FILE_DUPLICATE, _crc(a), 0, None)])],
        [PackedBatch(a, [stored, PackedFile(4, "self", 5, S.FILE_DUPLICATE, _crc(a), 4, None)])],
        [PackedBatch(a, [stored, PackedFile(4, "wrong", 5, S.FILE_DUPLICATE, _crc(b), 0, None)])],
        [PackedBatch(a, [stored._replace(crc=_crc(b))])],
        [PackedBatch(piece, [head._replace(status=S.FILE_DUPLICATE, duplicate_of=0)], [c0])],
    ]


def _real_records(lib, root: Path, pe_image: bytes) -> List[List[bytes]]:
    """Records and payloads of a real pack: plain, filtered, duplicate and chunked files."""
    rng = random.Random(11)
    shared = rng.randbytes(3000)
    paths = [put(root / "a" / "one", shared), put(root / "tool.exe", pe_image[:60_000]),
             put(root / "big", rng.randbytes(25_000)), put(root / "b" / "two", shared),
             put(root / "b" / "big copy", (root / "big").read_bytes()), put(root / "e", b""),
             put(root / "b" / "tool.dll", pe_image[:60_000]), put(root / "c", rng.randbytes(500))]
    (root / "link").symlink_to("a/one")
    (root / "outward").symlink_to("../../x")
    os.link(root / "c", root / "b" / "c again")
    entries = [(p, p.relative_to(root).as_posix()) for p in paths + [root / "link", root / "outward", root / "b",
                                                                    root / "b" / "c again"]]
    out: List[List[bytes]] = []
    for batch in vesk_native.pack(entries, buffer_size=70_000, library=lib):
        out.append([batch.to_bytes(), bytes(batch.data)])
    return out


def _mutated(rng: random.Random, real: List[List[bytes]]) -> Optional[List[PackedBatch]]:
    stored = [list(pair) for pair in real]
    for _ in range(rng.randrange(1, 4)):
        choice = rng.randrange(6)
        i = rng.randrange(len(stored))
        records, payload = stored[i]
        if choice == 0:  # a byte of the records past the header, changed
            place = rng.randrange(40, len(records))
            records = records[:place] + bytes([rng.randrange(256)]) + records[place + 1:]
        elif choice == 1:  # a byte of the payload
            if payload:
                place = rng.randrange(len(payload))
                payload = payload[:place] + bytes([payload[place] ^ (1 << rng.randrange(8))]) + payload[place + 1:]
        elif choice == 2:
            stored.insert(rng.randrange(len(stored) + 1), [records, payload])
        elif choice == 3 and len(stored) > 1:
            del stored[i]
            continue
        elif choice == 4:
            j = rng.randrange(len(stored))
            stored[i], stored[j] = stored[j], stored[i]
            continue
        else:  # an id or a first copy of one record set to another's
            if len(records) > 40 + 8:
                value = struct.pack("<i", rng.choice([-1, 0, 1, 2, 3, 4, 7]))
                place = 40 + rng.choice([0, 4])
                records = records[:place] + value + records[place + 4:]
        stored[i] = [records, payload]
    try:
        return [PackedBatch.from_bytes(r, p) for r, p in stored]
    except ValueError:
        return None


def test_verify_agrees_with_extract_on_every_batch_of_a_hostile_corpus(lib, tmp_path, pe_image):
    real = _real_records(lib, tmp_path / "source", pe_image)
    corpus = _hand_made() + [[PackedBatch.from_bytes(r, p) for r, p in real]]
    rng = random.Random(28)
    while len(corpus) < 1500:
        mutated = _mutated(rng, real)
        if mutated is not None:
            corpus.append(mutated)
    ok_seen = 0
    for number, batches in enumerate(corpus):
        checked = vesk_native.verify(batches, library=lib)
        target = tmp_path / "out" / str(number)
        target.mkdir(parents=True)
        written = vesk_native.extract(batches, into=target, errors="report", library=lib)
        summary = (checked.ok, checked.files, checked.bytes, len(checked.failures))
        assert summary == (written.ok, written.files, written.bytes, len(written.failures)), \
            (number, checked.failures, written.failures)
        assert temporaries(target) == []
        ok_seen += checked.ok
        if number == len(_hand_made()):  # the real records: all but the link leading out come back
            assert [e.filename for e in checked.failures] == ["outward"] and written.files == 11
            assert contents(target) == contents(tmp_path / "source")
    assert 0 < ok_seen < len(corpus)
