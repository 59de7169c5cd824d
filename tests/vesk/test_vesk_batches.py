"""`vesk roundtrip` over many batches: a duplicate whose first copy's batch is
gone is written from DEST's copy of that first file, and a file too large for a
batch of its own is copied in chunks; each refuses to write what changed under
it. The run is paused at the moment in between (VESK_TEST_PAUSE)."""

from __future__ import annotations

import os
import random
import signal
import stat
import subprocess
import zlib
from pathlib import Path

import pytest

from tool_support import paused, put, resumed, run

pytestmark = pytest.mark.skipif(os.name == "nt", reason="pausing the run uses SIGSTOP")


def rewrite_in_place(path: Path) -> None:
    with open(path, "r+b") as file:
        file.write(bytes(len(path.read_bytes())))


def replace_by_a_link(path: Path) -> None:
    put(path.with_name("planted"), bytes(len(path.read_bytes())))
    path.unlink()
    os.symlink("planted", path)


@pytest.mark.parametrize("change", [rewrite_in_place, replace_by_a_link])
def test_a_duplicate_is_not_written_from_a_first_copy_that_changed(vesk_program, tmp_path, change):
    rng = random.Random(5)
    source, target = tmp_path / "source", tmp_path / "target"
    shared = rng.randbytes(3000)  # each file a batch of its own at 1K: "c" is copied from DEST's "a"
    put(source / "a", shared)
    put(source / "b", rng.randbytes(3000))
    put(source / "c", shared)
    with paused([str(vesk_program), "roundtrip", "-q", "--batch-size=1K", str(source), str(target)],
                "copy-from-dest", stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        change(target / "a")
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert (f"vesk: roundtrip: {target}/c: not written: {target}/a, the copy it is written from, "
            "is no longer the file written\n").encode() in err, err
    assert not (target / "c").exists()
    assert (target / "b").read_bytes() == (source / "b").read_bytes()


def test_a_large_file_that_changed_while_it_was_copied_never_takes_its_name(vesk_program, tmp_path):
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "large", random.Random(6).randbytes(50_000))  # over 16 batch sizes of 1K: copied in chunks
    put(source / "small", b"small")
    with paused([str(vesk_program), "roundtrip", "-q", "--batch-size=1K", str(source), str(target)],
                "streamed-copy", stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        rewrite_in_place(source / "large")  # after it was opened and checked: only the CRC-32 tells
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert (f"vesk: roundtrip: {target}/large: not written: the bytes read from {source}/large "
            "do not match the CRC-32 taken when it was packed\n").encode() in err, err
    assert sorted(p.name for p in target.iterdir()) == ["small"]  # no temporary file left either


# At 64K batches a file over 1 MiB is streamed and copied in parts of whole
# 64K chunks, each part on a thread of the pool's: many parts, the last short
# or whole, their CRC-32s joined in order.
LARGE_SIZES = [(1 << 20) + 1, 5 << 20, (5 << 20) + 4321]


@pytest.mark.parametrize("size", LARGE_SIZES)
def test_a_large_file_copied_in_parts_comes_back_whole_and_so_does_its_duplicate(vesk_program, tmp_path, size):
    large = random.Random(size).randbytes(size)
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "a" / "large", large)
    put(source / "b" / "again", large)  # a duplicate of a streamed file: copied in parts from DEST's copy
    done = run(vesk_program, "roundtrip", "--batch-size=64K", source, target)
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert b"result      all 2 files, 3 folders and 0 symbolic links came back identical" in done.stdout
    assert (target / "a" / "large").read_bytes() == large
    assert (target / "b" / "again").read_bytes() == large


def change_the_last_byte(path: Path) -> None:
    with open(path, "r+b") as file:
        file.seek(-1, os.SEEK_END)
        last = file.read(1)
        file.seek(-1, os.SEEK_END)
        file.write(bytes([last[0] ^ 1]))


def cut_to_half(path: Path) -> None:
    os.truncate(path, path.stat().st_size // 2)


@pytest.mark.parametrize("change, problem", [
    (change_the_last_byte, "not written: the bytes read from {source}/large do not match the CRC-32 taken when "
                           "it was packed"),
    (cut_to_half, "not written: {source}/large is shorter than listed"),
], ids=["its last part rewritten", "cut short"])
def test_a_large_file_changed_before_its_parts_are_read_never_takes_its_name(vesk_program, tmp_path, change,
                                                                              problem):
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "large", random.Random(7).randbytes((5 << 20) + 4321))
    put(source / "small", b"small")
    with paused([str(vesk_program), "roundtrip", "-q", "--batch-size=64K", str(source), str(target)], "staged",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        change(source / "large")  # opened and checked already: only what its parts read tells
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert f"vesk: roundtrip: {target}/large: {problem.format(source=source)}\n".encode() in err, err
    assert sorted(p.name for p in target.iterdir()) == ["small"]  # no temporary file left either


def test_the_run_stops_once_at_its_pause_point_however_many_files_reach_it(vesk_program, tmp_path):
    rng = random.Random(8)
    source, target = tmp_path / "source", tmp_path / "target"
    shared = rng.randbytes(3000)
    for name in ("a", "c", "d"):  # "c" and "d" are both copied from DEST's "a"
        put(source / name, shared)
    put(source / "b", rng.randbytes(3000))
    with paused([str(vesk_program), "roundtrip", "-q", "--batch-size=1K", str(source), str(target)],
                "copy-from-dest", stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        code, out, err = resumed(process)  # one SIGCONT: a second stop would time out here
    assert (code, err) == (0, b""), out.decode()
    assert all((target / name).read_bytes() == shared for name in ("a", "c", "d"))


PAUSE_POINTS = "parents, listing, pack, restore, verify, copy-from-dest, streamed-copy, read, compare, staged, reread"
# A test setting the run cannot take, and what the run says of it (a control
# character shown as "?").
BAD_TEST_SETTINGS = [("VESK_TEST_PAUSE", value, f"names no pause point: '{shown}' (it takes {PAUSE_POINTS})")
                     for value, shown in [("bogus", "bogus"), ("PACK", "PACK"), ("pack ", "pack "),
                                          ("pack\x1b", "pack?")]] + \
                    [("VESK_TEST_READERS", value, f"takes a number from 1 to 16, not '{shown}'")
                     for value, shown in [("0", "0"), ("17", "17"), ("two", "two"), ("+2", "+2"), ("2\x1b", "2?")]]


@pytest.mark.parametrize("variable, value, message", BAD_TEST_SETTINGS)
def test_a_test_setting_the_run_cannot_take_is_a_wrong_command_line(vesk_program, tmp_path, variable, value, message):
    put(tmp_path / "source" / "f", b"f")
    done = subprocess.run([str(vesk_program), "roundtrip", str(tmp_path / "source"), str(tmp_path / "target")],
                          env={**os.environ, variable: value}, capture_output=True, timeout=60)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode() == f"vesk: roundtrip: {variable} {message} (try 'vesk roundtrip --help')\n"
    assert not (tmp_path / "target").exists()


def test_an_empty_pause_point_pauses_nowhere(vesk_program, tmp_path):
    put(tmp_path / "source" / "f", b"f")
    done = subprocess.run([str(vesk_program), "roundtrip", "-q", str(tmp_path / "source"), str(tmp_path / "target")],
                          env={**os.environ, "VESK_TEST_PAUSE": ""}, capture_output=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()


@pytest.mark.parametrize("spelling", ["target", "target/"], ids=["dest", "dest with a trailing slash"])
def test_a_tree_of_many_batches_comes_back_with_every_duplicate(vesk_program, tmp_path, spelling):
    rng = random.Random(7)
    source, target = tmp_path / "source", tmp_path / "target"
    contents = [rng.randbytes(rng.randrange(1, 40_000)) for _ in range(12)]
    for i in range(200):  # sizes within a batch, above it, and above 16 of it, repeated at random
        put(source / f"d{i % 7}" / f"{i:03}", contents[rng.randrange(len(contents))])
    done = run(vesk_program, "roundtrip", "--batch-size=1K", source, f"{tmp_path}/{spelling}")
    output = done.stdout.decode()
    assert (done.returncode, done.stderr) == (0, b""), output
    assert {p.relative_to(target): p.read_bytes() for p in target.rglob("*") if p.is_file()} == \
           {p.relative_to(source): p.read_bytes() for p in source.rglob("*") if p.is_file()}
    used = len({(source / f"d{i % 7}" / f"{i:03}").read_bytes() for i in range(200)})
    assert f"  duplicates  {200 - used} files" in output



def crc_table() -> list:
    table = []
    for n in range(256):
        for _ in range(8):
            n = (n >> 1) ^ 0xEDB88320 if n & 1 else n >> 1
        table.append(n)
    return table


def with_crc(head: bytes, crc: int) -> bytes:
    """`head` and 4 bytes more whose CRC-32 is `crc`: the register is walked back
    from `crc` over 4 unknown bytes (each table entry has its own top byte), then
    forward from `head`'s."""
    table = crc_table()
    by_top = {entry >> 24: n for n, entry in enumerate(table)}
    register, picks = crc ^ 0xFFFFFFFF, []
    for _ in range(4):
        picks.append(by_top[register >> 24])
        register = ((register ^ table[picks[-1]]) << 8) & 0xFFFFFFFF
    register, tail = zlib.crc32(head) ^ 0xFFFFFFFF, bytearray()
    for pick in reversed(picks):
        tail.append((register ^ pick) & 0xFF)
        register = (register >> 8) ^ table[pick]
    forged = head + bytes(tail)
    assert zlib.crc32(forged) == crc
    return forged


@pytest.mark.parametrize("readers", ["1", "2", "4"])
def test_files_of_one_size_over_many_batches_are_deduplicated_by_contents_not_by_crc(vesk_program, tmp_path,
                                                                                    monkeypatch, readers):
    # One size: one packing class, whose batches (two files each) its readers read at once when
    # there are several, and look up as they read them when there is one.
    monkeypatch.setenv("VESK_TEST_READERS", readers)
    rng = random.Random(9)
    source, target = tmp_path / "source", tmp_path / "target"
    contents = [rng.randbytes(2000) for _ in range(8)]
    contents += [with_crc(rng.randbytes(1996), zlib.crc32(each)) for each in contents[:4]]  # same size and CRC-32
    names = []
    for i in range(240):
        names.append(source / f"d{i % 5}" / f"{i:03}")
        put(names[-1], contents[rng.randrange(len(contents))])
    done = run(vesk_program, "roundtrip", "--batch-size=4K", source, target)
    output = done.stdout.decode()
    assert (done.returncode, done.stderr) == (0, b""), output
    assert {p.relative_to(target): p.read_bytes() for p in target.rglob("*") if p.is_file()} == \
           {p.relative_to(source): p.read_bytes() for p in source.rglob("*") if p.is_file()}
    used = len({name.read_bytes() for name in names})
    assert used == len(contents)
    assert f"  duplicates  {240 - used} files" in output


@pytest.mark.parametrize("changed", ["a", "b"], ids=["the first file of its size and CRC-32", "a later one"])
def test_a_file_that_changed_before_it_was_read_again_is_never_a_first_copy(vesk_program, tmp_path, monkeypatch,
                                                                             changed):
    monkeypatch.setenv("VESK_TEST_READERS", "2")  # a class of one reader reads nothing again
    rng = random.Random(10)
    source, target = tmp_path / "source", tmp_path / "target"
    old, new = rng.randbytes(3000), rng.randbytes(3000)
    put(source / "a", old)
    put(source / "b", old if changed == "a" else with_crc(rng.randbytes(2996), zlib.crc32(old)))
    put(source / "c", with_crc(rng.randbytes(2996), zlib.crc32(new)))  # its size and CRC-32 are "new"'s
    put(source / "d", new)  # looked up after "c": the table holds "new" under the changed file, whose copy is not
    # Paused once "b" and "a" are open to be read again (the first to register "a"), before either is read.
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(target)], "reread",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        with open(source / changed, "r+b") as file:
            file.write(new)
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert err == f"vesk: roundtrip: cannot compare: {source}/{changed}: is no longer the file listed\n".encode()
    for name in {"a", "b", "c", "d"} - {changed}:
        assert (target / name).read_bytes() == (source / name).read_bytes(), name

def test_a_second_run_into_a_dest_in_use_is_refused(vesk_program, tmp_path):
    first, second, target = tmp_path / "first", tmp_path / "second", tmp_path / "target"
    put(first / "verified", b"the first run's")
    put(second / "verified", b"the second run's")
    with paused([str(vesk_program), "roundtrip", "-q", str(first), str(target)], "pack",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        done = subprocess.run([str(vesk_program), "roundtrip", "-q", str(second), str(target)], capture_output=True,
                              timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (
            2, b"", f"vesk: roundtrip: {target}: is in use by another run\n".encode())
        code, out, err = resumed(process)
    assert (code, err) == (0, b""), out.decode()
    assert [(p.name, p.read_bytes()) for p in target.iterdir()] == [("verified", b"the first run's")]


@pytest.mark.parametrize("interrupt", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_an_interrupted_run_removes_its_temporaries_and_ends_by_the_signal(vesk_program, tmp_path, interrupt):
    source, target = tmp_path / "source", tmp_path / "target"
    put(source / "large", random.Random(5).randbytes(300_000))  # copied in chunks with 1K batches
    put(source / "small", b"small")
    with paused([str(vesk_program), "roundtrip", "-q", "--batch-size=1K", str(source), str(target)], "staged",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        assert any(p.name.startswith(".vesk-part-") for p in target.iterdir())
        os.kill(process.pid, interrupt)
        code, out, err = resumed(process)
    assert (code, out) == (-interrupt, b"")
    assert err == f"vesk: roundtrip: interrupted: {target} holds a partial copy\n".encode()
    assert [p.name for p in target.iterdir() if p.name.startswith(".vesk")] == []
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o700
