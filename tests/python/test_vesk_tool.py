"""The `vesk` program: crc against zlib, roundtrip recreating a generated tree exactly."""

from __future__ import annotations

import os
import pty
import random
import re
import subprocess
import threading
import zlib
from pathlib import Path
from typing import Dict, Set, Tuple

from conftest import PE_FOLDERS

BATCH_BYTES = 64 << 20  # vesk streams files larger than this one by one


def run(program: Path, *arguments: object, **options) -> subprocess.CompletedProcess:
    return subprocess.run([str(program), *map(os.fsencode, map(str, arguments))], capture_output=True,
                          timeout=300, **options)


def put(path: Path, data: bytes) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def test_crc_agrees_with_zlib(vesk_program, tmp_path):
    rng = random.Random(1)
    files = [put(tmp_path / name, rng.randbytes(size))
             for name, size in [("empty", 0), ("one", 1), ("ünï 😀", 4099), ("big", 3_000_001)]]
    done = run(vesk_program, "crc", *files)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().splitlines() == [f"{zlib.crc32(f.read_bytes()):08x}  {f}" for f in files]

    missing = run(vesk_program, "crc", files[1], tmp_path / "missing")
    assert missing.returncode == 1
    assert missing.stdout.decode() == f"{zlib.crc32(files[1].read_bytes()):08x}  {files[1]}\n"
    assert missing.stderr.decode() == f"vesk: crc: {tmp_path / 'missing'}: cannot open: No such file or directory\n"


# ---- roundtrip -------------------------------------------------------------

def generated_tree(root: Path, pe_image: bytes) -> None:
    """Deep folders, empty files and folders, duplicates within and across
    batches, a real PE image and its copy, a file too large for a batch and its
    copy, and names outside ASCII."""
    rng = random.Random(2)
    deep = root.joinpath(*[f"level{i}" for i in range(24)])
    put(deep / "bottom.txt", b"at the bottom")
    put(root / "empty.txt", b"")
    put(root / "a" / "also empty", b"")
    (root / "empty folder" / "inside an empty folder").mkdir(parents=True)
    shared = rng.randbytes(70_000)
    put(root / "a" / "shared.bin", shared)
    put(root / "b" / "shared copy.bin", shared)
    put(deep / "shared deep.bin", shared)
    put(root / "bin" / "notepad.exe", pe_image)
    put(root / "bin" / "NOTEPAD copy.EXE", pe_image)
    put(root / "bin" / "not really.dll", b"MZ but nothing more")
    large = rng.randbytes(BATCH_BYTES + 12345)
    put(root / "large" / "first.img", large)
    put(root / "large" / "second.img", large)
    put(root / "Ünïcødé" / "日本語のファイル.txt", "こんにちは".encode())
    put(root / "Ünïcødé" / "📦 box.bin", rng.randbytes(999))
    put(root / "back\\slash name", b"a backslash is an ordinary character here")
    for i in range(300):
        put(root / "many" / f"{i:03}.dat", rng.randbytes(rng.randrange(0, 3000)))


def snapshot(root: Path) -> Tuple[Set[str], Dict[str, bytes]]:
    folders, files = set(), {}
    for folder, subfolders, names in os.walk(root):
        base = Path(folder).relative_to(root)
        folders.update(str(base / s) for s in subfolders)
        files.update({str(base / n): (Path(folder) / n).read_bytes() for n in names})
    return folders, files


def summary_field(output: str, name: str) -> str:
    match = re.search(rf"^  {name} +(.*)$", output, re.MULTILINE)
    assert match, f"no {name!r} line in:\n{output}"
    return match.group(1)


def test_roundtrip_recreates_a_generated_tree_exactly(vesk_program, tmp_path, pe_image):
    source, target = tmp_path / "source", tmp_path / "target"
    generated_tree(source, pe_image)
    done = run(vesk_program, "roundtrip", source, target)
    output = done.stdout.decode()
    assert (done.returncode, done.stderr) == (0, b""), output
    folders, files = snapshot(source)
    assert snapshot(target) == (folders, files)
    assert summary_field(output, "files").startswith(f"{len(files)} (")
    assert summary_field(output, "duplicates").startswith("4 files")  # two of shared, the exe, the large one
    assert summary_field(output, "filtered") == "1 PE images through the branch filter"
    assert summary_field(output, "result") == (f"all {len(files)} files and {len(folders) + 1} folders "
                                               f"came back identical")
    for phase in ("pack", "write", "compare"):
        assert re.fullmatch(r"\d+\.\d MB/s +\d+\.\d{3} s", summary_field(output, phase)), phase


def test_roundtrip_with_several_sources_gives_each_its_folder(vesk_program, tmp_path):
    put(tmp_path / "one" / "x", b"1")
    put(tmp_path / "two" / "deeper" / "y", b"2")
    done = run(vesk_program, "roundtrip", tmp_path / "one", tmp_path / "two", tmp_path / "out")
    assert done.returncode == 0, done.stdout.decode() + done.stderr.decode()
    assert snapshot(tmp_path / "out") == ({"one", "two", "two/deeper"}, {"one/x": b"1", "two/deeper/y": b"2"})


def test_roundtrip_names_each_file_that_did_not_come_back(vesk_program, tmp_path):
    source = tmp_path / "source"
    put(source / "fine", b"fine")
    bad_name = os.fsencode(source) + b"/not utf-8 \xff"
    with open(bad_name, "wb") as f:
        f.write(b"unreachable by a UTF-16 path")
    done = run(vesk_program, "roundtrip", source, tmp_path / "target")
    assert done.returncode == 1
    quoted = b"'" + os.fsencode(source) + b"/not utf-8 '$'\\377'"  # as GNU ls quotes it
    assert done.stderr == b"vesk: roundtrip: " + quoted + b": the name is not valid UTF-8; the library cannot open it\n"
    assert (tmp_path / "target" / "fine").read_bytes() == b"fine"
    assert "1 of 2 files came back identical" in done.stdout.decode()


def test_roundtrip_writes_the_rest_of_a_batch_when_some_files_cannot_be_created(vesk_program, tmp_path):
    # The deep file's path fits the system's limit below SRC but not below the
    # longer DEST, so its folders and the file cannot be made there. Its batch
    # of 21 files goes to the thread pool, which reports only the first failure.
    source = tmp_path / "src"
    names, room = [], 4040 - len(str(source))  # the deep folder's path: 4040 bytes
    while room > 1:
        names.append("d" * min(200, room - 1))
        room -= len(names[-1]) + 1
    deep = put(source.joinpath(*names) / "deep file", b"too deep for DEST")
    fine = [put(source / "fine" / f"{i:02}", bytes([i]) * 1000) for i in range(20)]
    target = tmp_path / ("t" * 250) / "dest"
    done = run(vesk_program, "roundtrip", source, target)
    assert done.returncode == 1
    errors = done.stderr.decode()
    assert f"vesk: roundtrip: {target / deep.relative_to(source)}: cannot be created\n" in errors
    assert "the folder was not created" in errors
    assert all((target / f.relative_to(source)).read_bytes() == f.read_bytes() for f in fine)
    assert "20 of 21 files came back identical" in done.stdout.decode()


def test_roundtrip_refuses_a_destination_that_holds_files(vesk_program, tmp_path):
    put(tmp_path / "source" / "f", b"f")
    put(tmp_path / "target" / "keep me", b"precious")
    done = run(vesk_program, "roundtrip", tmp_path / "source", tmp_path / "target")
    assert done.returncode == 1
    assert b"exists and is not an empty folder" in done.stderr
    assert (tmp_path / "target" / "keep me").read_bytes() == b"precious"
    inside = run(vesk_program, "roundtrip", tmp_path / "source", tmp_path / "source" / "sub")
    assert inside.returncode == 1 and b"lies inside the source" in inside.stderr


def test_progress_is_drawn_on_a_terminal_only(vesk_program, tmp_path):
    for i in range(50):
        put(tmp_path / "source" / f"{i}", bytes(100_000))
    leader, follower = pty.openpty()
    drawn = bytearray()

    def drain() -> None:  # read while the program writes, so that it never waits on a full terminal
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the program has ended and closed its side
                return
            if not chunk:
                return
            drawn.extend(chunk)

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        done = subprocess.run([str(vesk_program), "roundtrip", str(tmp_path / "source"), str(tmp_path / "on a tty")],
                              stdout=subprocess.PIPE, stderr=follower, timeout=120)
    finally:
        os.close(follower)
        reader.join(30)
        os.close(leader)
    assert done.returncode == 0
    assert b"\r\x1b[Kpack " in drawn and drawn.endswith(b"\r\x1b[K")
    piped = run(vesk_program, "roundtrip", tmp_path / "source", tmp_path / "piped")
    assert (piped.returncode, piped.stderr) == (0, b"")
