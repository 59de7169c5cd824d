"""`vesk roundtrip` run as root over trees that other users own, and by an
unprivileged user over root's: owners and set-id bits, sources swapped after the
listing, and a DEST that nobody else can open until the run has ended.

Other users are numeric ids run through setpriv; the trees live in a folder
that every user can reach, since pytest's own temporary folders are root's alone.
"""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path
from typing import Dict, Iterator, Optional, Tuple

import pytest

from tool_support import paused, put, resumed, run

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="making files of other users needs root")

NOBODY = 65534  # nobody, and the group nogroup
COPIER = 4242   # an unprivileged user with no name, who copies a tree of root's


def as_user(uid: int, *command: object) -> list:
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *map(str, command)]


@pytest.fixture
def shared() -> Iterator[Path]:
    folder = Path(tempfile.mkdtemp(prefix="vesk-shared-"))
    folder.chmod(0o755)
    yield folder
    shutil.rmtree(folder)


def owned(path: Path, mode: int, uid: int, gid: int) -> Path:
    os.lchown(path, uid, gid)
    if not path.is_symlink():
        path.chmod(mode)  # after chown, which clears set-id bits
    return path


def make_folder(path: Path, mode: int, uid: int = 0) -> Path:
    path.mkdir(parents=True, exist_ok=True)
    os.chown(path, uid, uid)
    path.chmod(mode)
    return path


Ownership = Dict[str, Tuple[int, int, Optional[int]]]


def ownership(root: Path) -> Ownership:
    """Owner, group and permission bits (None for a link) of root and every entry below it."""
    found: Ownership = {}
    for path in [root, *root.rglob("*")]:
        info = os.lstat(path)
        found[str(path.relative_to(root))] = (info.st_uid, info.st_gid,
                                              None if stat.S_ISLNK(info.st_mode) else stat.S_IMODE(info.st_mode))
    return found


def test_root_keeps_each_owner_and_with_it_the_set_id_bits(vesk_program, shared):
    source = make_folder(shared / "src", 0o750, NOBODY)
    owned(put(source / "setuid program", b"\x7fELF a program of nobody's"), 0o4755, NOBODY, NOBODY)
    owned(put(source / "setgid program", b"\x7fELF a program of nogroup's"), 0o2755, 0, NOBODY)
    owned(put(source / "plain", b"plain"), 0o640, COPIER, COPIER)
    owned(make_folder(source / "sub", 0o700), 0o2770, COPIER, NOBODY)
    owned(put(source / "sub" / "inside", b"inside"), 0o600, COPIER, NOBODY)
    os.symlink("plain", source / "link")
    owned(source / "link", 0, NOBODY, COPIER)
    done = run(vesk_program, "roundtrip", source, shared / "dest")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert ownership(shared / "dest") == ownership(source)
    assert "compared: contents, owners, permission bits" in done.stdout.decode()


def test_a_user_who_cannot_keep_the_owner_gets_no_set_id_bits(vesk_program, shared):
    source = shared / "src"
    owned(put(source / "setuid of root", b"root's"), 0o4755, 0, 0)
    owned(put(source / "setgid of root", b"root's group"), 0o2755, 0, 0)
    owned(put(source / "own setuid", b"the copier's"), 0o4750, COPIER, COPIER)  # kept, as cp -p keeps it
    owned(put(source / "own setgid", b"the copier's group"), 0o2755, COPIER, COPIER)
    home = make_folder(shared / "home", 0o755, COPIER)
    done = subprocess.run(as_user(COPIER, vesk_program, "roundtrip", source, home / "dest"), capture_output=True,
                          timeout=120)
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    copied = ownership(home / "dest")
    assert {name: copied[name] for name in ("setuid of root", "setgid of root", "own setuid", "own setgid")} == {
        "setuid of root": (COPIER, COPIER, 0o755),
        "setgid of root": (COPIER, COPIER, 0o755),
        "own setuid": (COPIER, COPIER, 0o4750),
        "own setgid": (COPIER, COPIER, 0o2755),
    }
    assert "  set-id      bits cleared on 2 entries whose owner or group the copy does not keep\n" in done.stdout.decode()


# name, what is made before the run (relative to the shared folder), DEST, the message (None: taken)
DESTINATIONS = [
    ("an existing DEST of another user", lambda s: make_folder(s / "theirs", 0o755, NOBODY), "theirs",
     "theirs: is owned by another user"),
    ("below a folder anyone can write", lambda s: make_folder(s / "open", 0o777), "open/dest",
     "open/dest: lies in {s}/open, which other users can write"),
    ("below a folder of another user", lambda s: make_folder(s / "nobodys", 0o755, NOBODY), "nobodys/deeper/dest",
     "nobodys/deeper/dest: lies in {s}/nobodys, which other users can write"),
    ("an existing DEST in a sticky folder", lambda s: make_folder(make_folder(s / "sticky", 0o1777) / "dest", 0o755),
     "sticky/dest", "sticky/dest: lies in {s}/sticky, which other users can write"),
    ("a new DEST in a sticky folder", lambda s: make_folder(s / "sticky", 0o1777), "sticky/new/dest", None),
]


@pytest.mark.parametrize("name, prepare, destination, message", DESTINATIONS, ids=[d[0] for d in DESTINATIONS])
def test_a_destination_that_others_can_reach_is_refused_before_anything_is_read(vesk_program, shared, name,
                                                                               prepare, destination, message):
    put(shared / "src" / "f", b"f")
    prepare(shared)
    done = run(vesk_program, "roundtrip", "src", destination, cwd=shared)
    if message is None:
        assert done.returncode == 0, done.stderr
        assert stat.S_IMODE(os.stat(shared / destination).st_mode) == stat.S_IMODE(os.stat(shared / "src").st_mode)
        return
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode() == f"vesk: roundtrip: {message.format(s=shared)} (try 'vesk roundtrip --help')\n"
    assert not (shared / destination / "f").exists()


def swap_the_file(source: Path, secret: Path) -> None:
    (source / "a" / "victim").unlink()
    os.symlink(secret / "victim", source / "a" / "victim")


def swap_its_folder(source: Path, secret: Path) -> None:
    (source / "a").rename(source / "a-moved")
    os.symlink(secret, source / "a")


@pytest.mark.parametrize("swap", [swap_the_file, swap_its_folder])
def test_a_source_swapped_for_a_link_after_the_listing_is_not_read(vesk_program, shared, swap):
    secret = make_folder(shared / "root only", 0o700)
    owned(put(secret / "victim", b"SECRET" * 100), 0o600, 0, 0)
    source = make_folder(shared / "src", 0o755, NOBODY)
    owned(put(source / "a" / "victim", b"listed" * 100), 0o644, NOBODY, NOBODY)
    owned(put(source / "fine", b"fine"), 0o644, NOBODY, NOBODY)
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(shared / "dest")], "pack",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        swap(source, secret)
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert f"vesk: roundtrip: {source}/a/victim: changed while it was read".encode() in err, err
    assert not (shared / "dest" / "a" / "victim").exists()
    assert (shared / "dest" / "fine").read_bytes() == b"fine"
    assert all(b"SECRET" not in p.read_bytes() for p in (shared / "dest").rglob("*") if p.is_file())


@pytest.mark.parametrize("point", ["restore", "verify"])
def test_nobody_else_can_open_what_is_written_until_the_run_ends(vesk_program, shared, point):
    source = make_folder(shared / "src", 0o755)
    make_folder(source / "private", 0o700)
    owned(put(source / "private" / "key", b"a private key"), 0o600, 0, 0)
    put(source / "public", b"anyone may read this")
    destination = shared / "dest"
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(destination)], point,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        assert (stat.S_IMODE(os.stat(destination).st_mode), os.stat(destination).st_uid) == (0o700, 0)
        for name in ("private/key", "public"):
            peek = subprocess.run(as_user(NOBODY, "cat", destination / name), capture_output=True, timeout=30)
            assert (peek.returncode, peek.stdout) != (0, (source / name).read_bytes()), name
            assert b"Permission denied" in peek.stderr
        code, out, err = resumed(process)
    assert (code, err) == (0, b""), out.decode()
    assert ownership(destination) == ownership(source)
