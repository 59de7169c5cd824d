"""Entries and their metadata, with tarfile as the oracle: the same tree packed and
extracted by both comes back the same, entry by entry (kinds, contents, modes,
times, owners, link targets, hard links), with the "data" filter refusing what
tarfile's refuses; records of version 1 are still read, and a batch is listed
from its records alone."""

from __future__ import annotations

import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import zlib
from pathlib import Path
from typing import Dict, Optional, Tuple

import pytest

import vesk_native
from trees import put
from vesk_native import PackedBatch, PackedFile, ReadStatus

pytestmark = [pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                                  "batch_create_dirs", "batch_write_files", "fast_crc32", "native_pe_bcj"),
              pytest.mark.skipif(sys.platform == "win32", reason="modes, owners and links as POSIX has them")]

TIMES = [0, -86_400 * 365 * 10 * 10**9 + 250_000_000, 2**33 * 10**9 + 123_456_789, 1_700_000_000 * 10**9 + 1]


def _tree(root: Path) -> Path:
    """Files of several modes and times, empty and nested folders, symbolic links
    inside and outside the tree, two names of one file, a name that is not UTF-8."""
    top = root / "t"
    modes = {"plain": 0o644, "script": 0o755, "private": 0o600, "setuid": 0o4755, "shared": 0o666,
             "readonly": 0o444, "sticky": 0o1777 & 0o7777}
    for i, (name, mode) in enumerate(modes.items()):
        path = put(top / "files" / name, name.encode() * (i + 1))
        path.chmod(mode)
        os.utime(path, ns=(TIMES[i % len(TIMES)], TIMES[i % len(TIMES)]))
    (top / "empty").mkdir()
    (top / "deep" / "er").mkdir(parents=True)
    (top / "deep").chmod(0o750)
    put(top / "deep" / "er" / "leaf", b"leaf")
    os.link(top / "files" / "plain", top / "deep" / "second name")
    (top / "link inside").symlink_to("files/plain")
    (top / "deep" / "up").symlink_to("../files/script")
    (top / "absolute").symlink_to("/etc/passwd")
    (top / "outside").symlink_to("../../elsewhere")
    put(Path(os.fsdecode(bytes(top) + b"/caf\xe9")), b"latin-1 name")
    for path in (top / "deep" / "er" / "leaf", Path(os.fsdecode(bytes(top) + b"/caf\xe9"))):
        os.utime(path, ns=(TIMES[3], TIMES[3]))  # a time of its own would be rounded by tarfile's float
    os.chown(top / "files" / "private", 65534, 65534)
    for folder in (top / "deep" / "er", top / "deep", top / "empty", top / "files", top):
        os.utime(folder, ns=(TIMES[2], TIMES[2]))
    return top


def _seen(root: Path) -> Dict[str, Tuple]:
    """Every entry under `root` as lstat and readlink see it; hard links by the first name of their inode."""
    found: Dict[str, Tuple] = {}
    first_of: Dict[int, str] = {}
    for folder, names, files in os.walk(os.fsencode(root)):
        for name in sorted(names + files):
            path = os.path.join(folder, name)
            info = os.lstat(path)
            relative = os.fsdecode(os.path.relpath(path, os.fsencode(root)))
            kind = "symlink" if stat.S_ISLNK(info.st_mode) else "folder" if stat.S_ISDIR(info.st_mode) else "file"
            detail: Optional[object] = None
            if kind == "symlink":
                detail = os.readlink(path)
            elif kind == "file":
                with open(path, "rb") as f:
                    detail = zlib.crc32(f.read())
                detail = (detail, first_of.setdefault(info.st_ino, relative))
            mode = None if kind == "symlink" else stat.S_IMODE(info.st_mode)
            moment = None if kind == "symlink" else info.st_mtime_ns // 1000  # tarfile keeps microseconds
            found[relative] = (kind, mode, moment, info.st_uid, info.st_gid, detail)
    return found


def _tar(source: Path, archive: Path) -> None:
    with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tar:
        tar.add(source, arcname="t")


def test_fully_trusted_entries_come_back_as_tarfile_brings_them_back(lib, tmp_path, reaching):
    source = _tree(tmp_path / "source")
    _tar(source, tmp_path / "t.tar")
    with tarfile.open(tmp_path / "t.tar") as tar:
        tar.extractall(tmp_path / "by tarfile", **({"filter": "fully_trusted"} if hasattr(tarfile, "data_filter")
                                                   else {}))
    entries = vesk_native.walk(source, name="t")
    assert [n for _, n in entries][:3] == ["t", "t/absolute", "t/caf\udce9"]  # tarfile.add's order
    batches = list(vesk_native.pack(entries, buffer_size=200, library=lib))
    report = vesk_native.extract(batches, into=tmp_path / "by vesk", filter="fully_trusted", owners=True,
                                 library=lib)
    assert report.ok, report.failures
    expected = _seen(tmp_path / "by tarfile")
    assert _seen(tmp_path / "by vesk") == expected and len(expected) == 19
    assert _seen(tmp_path / "by vesk" / "t")["files/setuid"][1] == 0o4755
    # Times to the nanosecond, also of links, which tarfile leaves as made.
    for name in ("files/plain", "files/shared", "files/readonly", "deep", "link inside"):
        assert os.lstat(tmp_path / "by vesk" / "t" / name).st_mtime_ns == os.lstat(source / name).st_mtime_ns
    destinations = dict(report.entries)
    assert destinations["t"] == str(tmp_path / "by vesk" / "t") and len(destinations) == 19
    assert destinations["t/deep/up"] == str(tmp_path / "by vesk" / "t" / "deep" / "up") and report.files == 19


def _python_with_filters() -> Optional[str]:
    for candidate in (sys.executable, shutil.which("python3"), shutil.which("python3.12"), shutil.which("python3.13")):
        if candidate and subprocess.run([candidate, "-c", "import tarfile; tarfile.data_filter"],
                                        capture_output=True, timeout=30).returncode == 0:
            return candidate
    return None


_EXTRACT_WITH_DATA_FILTER = """
import json, sys, tarfile
refused = []
def lenient(member, path):
    try:
        return tarfile.data_filter(member, path)
    except tarfile.FilterError:
        refused.append(member.name)
        return None
with tarfile.open(sys.argv[1]) as tar:
    tar.extractall(sys.argv[2], filter=lenient)
print(json.dumps(refused))
"""


def test_the_data_filter_keeps_and_refuses_what_tarfiles_keeps_and_refuses(lib, tmp_path):
    python = _python_with_filters()
    if python is None:
        pytest.skip("no Python here has tarfile's extraction filters (3.11.4 and later)")
    source = _tree(tmp_path / "source")
    _tar(source, tmp_path / "t.tar")
    done = subprocess.run([python, "-c", _EXTRACT_WITH_DATA_FILTER, str(tmp_path / "t.tar"),
                           str(tmp_path / "by tarfile")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    refused_by_tarfile = sorted(json.loads(done.stdout))
    batches = list(vesk_native.pack(vesk_native.walk(source, name="t"), library=lib))
    report = vesk_native.extract(batches, into=tmp_path / "by vesk", errors="report", library=lib)
    assert sorted(e.filename for e in report.failures) == refused_by_tarfile == ["t/absolute", "t/outside"]
    assert all(isinstance(e, vesk_native.OutsideDestinationError) for e in report.failures)
    assert _seen(tmp_path / "by vesk") == _seen(tmp_path / "by tarfile")
    assert [e.filename for e in vesk_native.verify(batches, library=lib).failures] == \
        [e.filename for e in report.failures]


def test_a_hard_link_needs_its_first_name_written_before_it(lib, tmp_path):
    data = b"shared"
    first = PackedFile(0, "a", 6, ReadStatus.FILE_STORED, zlib.crc32(data), -1, 0)
    link = PackedFile(1, "b", 0, ReadStatus.FILE_STORED, 0, -1, None, kind="hardlink", target="a")
    for files, ok in (([first, link], True), ([link, first._replace(file_id=2)], False),
                      ([link._replace(target="../etc/passwd")], False)):
        batch = PackedBatch.from_bytes(PackedBatch(data, files).to_bytes(), data)
        target = tmp_path / f"out {len(list(tmp_path.iterdir()))}"
        report = vesk_native.extract([batch], into=target, errors="report", library=lib)
        assert report.ok == ok == vesk_native.verify([batch], library=lib).ok
        if ok:
            assert os.stat(target / "a").st_ino == os.stat(target / "b").st_ino


def test_records_of_version_1_are_read_and_a_batch_is_listed_from_its_records_alone(lib, tmp_path):
    # Version 1, laid out by hand: a 24-byte header, then 34 bytes and the name a file.
    name = b"old/file"
    records = struct.pack("<4sB3xIIQ", b"VSKR", 1, 1, 0, 3) + \
        struct.pack("<iiQQIBBI", 0, -1, 3, 0, zlib.crc32(b"abc"), 1, 0, len(name)) + name
    batch = PackedBatch.from_bytes(records, b"abc")
    assert batch.files[0][:7] == (0, "old/file", 3, ReadStatus.FILE_STORED, zlib.crc32(b"abc"), -1, 0)
    assert (batch.files[0].kind, batch.files[0].mode, batch.totals) == ("file", None, None)
    assert vesk_native.extract([batch], into=tmp_path / "v1", library=lib).ok
    assert (tmp_path / "v1" / "old" / "file").read_bytes() == b"abc"

    source = _tree(tmp_path / "source")
    packed = list(vesk_native.pack(vesk_native.walk(source, name="t"), buffer_size=1 << 20, library=lib))
    listed = [e for b in packed for e in PackedBatch.entries(b.to_bytes())]
    assert [(e.name, e.kind, e.size, e.mode, e.mtime_ns, e.target) for e in listed] == \
        [(f.name, f.kind, f.size, f.mode, f.mtime_ns, f.target) for b in packed for f in b.files]
    assert {e.kind for e in listed} == {"file", "folder", "symlink", "hardlink"}
    totals = (19, sum(f.size for f in listed if f.kind == "file"))
    assert all(PackedBatch.pack_totals(b.to_bytes()) == totals for b in packed)
    # A stream of batches, as an archive reader gives them: the totals are known from the first.
    seen = []
    streamed = (PackedBatch.from_bytes(b.to_bytes(), bytes(b.data)) for b in packed)
    vesk_native.extract(streamed, into=tmp_path / "streamed", errors="report", progress=seen.append, library=lib)
    assert (seen[0].files_total, seen[0].bytes_total) == totals and seen[-1].bytes_done == totals[1]


def test_pairs_name_their_entries_and_a_name_extract_would_refuse_is_refused_at_the_call(lib, tmp_path):
    a, b = put(tmp_path / "one" / "a", b"A"), put(tmp_path / "two" / "deeper" / "b", b"B")
    batch, = vesk_native.pack([(a, "x/first"), (b, "second"), tmp_path / "two"], root=tmp_path, library=lib)
    assert [(f.name, f.kind) for f in batch.files] == [("x/first", "file"), ("second", "file"), ("two", "folder")]
    for name in ("../up", "/absolute", "", "a//b"):
        with pytest.raises(ValueError, match="the name"):
            vesk_native.pack([(a, name)], library=lib)
    assert vesk_native.name_problem("a/../b") == "has a '..' part" and vesk_native.name_problem("a/b") is None
