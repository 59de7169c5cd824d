"""Every failure carries its real cause, as the built-in OSError subclass for it:
a full disk, a refused permission, a name the library's paths cannot carry."""

from __future__ import annotations

import errno
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator

import pytest

import vesk_native
from trees import put, temporaries
from vesk_native import ExtractError

pytestmark = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files",
                                 "batch_create_dirs", "batch_write_files", "fast_crc32")


@pytest.fixture
def small_disk(tmp_path: Path) -> Iterator[Path]:
    """A tmpfs of 256 KiB (mounting needs root, as the suite runs)."""
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", str(mount)], check=True)


@pytest.mark.parametrize("buffer_size", [1 << 20, 100_000], ids=["batch", "chunks"])
def test_a_full_disk_is_reported_as_enospc_and_leaves_no_part(lib, tmp_path, small_disk, buffer_size):
    source = tmp_path / "s"
    paths = [put(source / "fits", b"f" * 1000), put(source / "large", random.Random(1).randbytes(400_000))]
    batches = list(vesk_native.pack(paths, root=source, buffer_size=buffer_size, library=lib))
    report = vesk_native.extract(batches, into=small_disk, errors="report", library=lib)
    assert [(e.filename, e.errno) for e in report.failures] == [(str(small_disk / "large"), errno.ENOSPC)]
    assert isinstance(report.failures[0], OSError) and "No space left" in report.failures[0].strerror
    assert sorted(os.listdir(small_disk)) == ["fits"] and temporaries(small_disk) == []


_AS_NOBODY = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import vesk_native
lib = vesk_native.load(sys.argv[2])
found = {}
try:
    list(vesk_native.pack([sys.argv[3]], library=lib))
except vesk_native.PackError as error:
    found["pack"] = [error.errno, isinstance(error, PermissionError), str(error)]
batch = vesk_native.PackedBatch(b"abc", [vesk_native.PackedFile(0, "x", 3, vesk_native.ReadStatus.FILE_STORED,
                                                                 0x352441C2, -1, 0)])
try:
    vesk_native.extract([batch], into=sys.argv[4], library=lib)
except vesk_native.ExtractError as error:
    found["extract"] = [error.errno, isinstance(error, PermissionError), str(error)]
print(json.dumps(found))
"""


def test_permission_refused_is_a_permission_error_on_pack_and_extract(lib):
    """The suite runs as root, which no mode stops: the check runs as nobody."""
    if shutil.which("setpriv") is None or os.geteuid() != 0:
        pytest.skip("needs root and setpriv to run a process as nobody")
    place = Path(tempfile.mkdtemp(prefix="vesk-nobody-"))
    try:
        place.chmod(0o755)
        package = place / "package"
        shutil.copytree(Path(vesk_native.__file__).parent, package / "vesk_native")
        library = shutil.copy(lib.path, package / "vesk_native")
        unreadable = put(place / "unreadable", b"secret")
        unreadable.chmod(0)
        closed = place / "closed"
        closed.mkdir(mode=0o755)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sys.executable,
                               "-c", _AS_NOBODY, str(package), str(library), str(unreadable), str(closed / "in")],
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        found = json.loads(done.stdout)
        assert found["pack"][:2] == [errno.EACCES, True] and "unreadable: Permission denied" in found["pack"][2]
        assert found["extract"][:2] == [errno.EACCES, True], found
        assert os.listdir(closed) == []
    finally:
        shutil.rmtree(place)


@pytest.mark.skipif(sys.platform == "win32", reason="names are UTF-16 there")
def test_names_the_library_or_the_system_cannot_take_are_named_as_such(lib, tmp_path):
    odd = os.fsencode(tmp_path) + b"/odd-\xff"
    with open(odd, "wb") as f:
        f.write(b"bytes")
    # The library's UTF-16 paths cannot carry it: it is handed the file opened here.
    packed, = vesk_native.pack([odd], library=lib)
    assert packed.files[0].name == odd and bytes(packed.data) == b"bytes"

    batch, = vesk_native.pack([put(tmp_path / "plain", b"plain")], root=tmp_path, library=lib)
    with pytest.raises(ExtractError, match="File name too long") as caught:
        vesk_native.extract([batch], destination_of=lambda name: str(tmp_path / ("n" * 300)), library=lib)
    assert caught.value.errno == errno.ENAMETOOLONG and temporaries(tmp_path) == []
    # Such a name the system takes is written by it: folder and file under their bytes.
    target = os.fsdecode(odd + b"-folder/" + b"file-\xfe")
    assert vesk_native.extract([batch], destination_of=lambda name: target, library=lib).ok
    with open(os.fsencode(target), "rb") as f:
        assert f.read() == b"plain"
