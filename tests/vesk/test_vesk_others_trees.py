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
    ("a new DEST by way of a new folder's ..", lambda s: make_folder(s / "sticky", 0o1777), "sticky/new/../dest", None),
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


def test_a_folder_that_the_user_cannot_list_fails_the_run(vesk_program, shared):
    source = make_folder(shared / "src", 0o755)
    put(source / "readable", b"anyone may read this")
    closed = make_folder(source / "closed", 0o700)
    put(closed / "inside", b"root's alone")
    home = make_folder(shared / "home", 0o755, COPIER)
    done = subprocess.run(as_user(COPIER, vesk_program, "roundtrip", source, home / "dest"), capture_output=True,
                          timeout=120)
    assert done.returncode == 1, done.stdout.decode()
    assert f"{source}/closed".encode() in done.stderr, done.stderr
    assert b"came back identical (compared" not in done.stdout, done.stdout.decode()
    assert not (home / "dest" / "closed" / "inside").exists()
    assert (home / "dest" / "readable").read_bytes() == b"anyone may read this"


def as_nobody(script: str) -> None:
    """Runs `script` in sh as the other user; what she cannot do simply fails."""
    subprocess.run(as_user(NOBODY, "sh", "-c", script), capture_output=True, timeout=30)


def test_missing_parents_of_dest_are_made_and_held_before_the_listing(vesk_program, shared):
    sticky = make_folder(shared / "sticky", 0o1777)
    roots = make_folder(shared / "roots", 0o755)
    owned(put(roots / "kept", b"root's own"), 0o600, 0, 0)
    source = make_folder(shared / "src", 0o755, NOBODY)
    owned(put(source / "kept", b"her bytes"), 0o644, NOBODY, NOBODY)
    destination = sticky / "a" / "b" / "dest"
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(destination)], "listing",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        # While root lists her tree, she takes DEST's parents and puts a link in its place, where she can.
        as_nobody(f"mkdir -p -m 0777 '{sticky}/a/b'; rm -rf '{destination}'; ln -s '{roots}' '{destination}'")
        code, out, err = resumed(process)
    assert (code, err) == (0, b""), out.decode()
    assert ((roots / "kept").read_bytes(), os.stat(roots / "kept").st_uid) == (b"root's own", 0)
    assert stat.S_IMODE(os.stat(roots).st_mode) == 0o755
    assert not destination.is_symlink() and (destination / "kept").read_bytes() == b"her bytes"
    assert [os.stat(p).st_uid for p in (sticky / "a", sticky / "a" / "b")] == [0, 0]


# what she puts in DEST's place once its parents are made, and what the refusal says
TAKEN = [
    ("a link to root's folder", "ln -s '{roots}' '{d}'", "is a symbolic link or no folder, put there while the run began"),
    ("a folder of hers", "mkdir -m 0777 '{d}'", "was made by another user while the run began"),
]


@pytest.mark.parametrize("name, script, message", TAKEN, ids=[t[0] for t in TAKEN])
def test_a_dest_taken_before_the_run_makes_it_is_refused_before_anything_is_read(vesk_program, shared, name,
                                                                                 script, message):
    sticky = make_folder(shared / "sticky", 0o1777)
    roots = make_folder(shared / "roots", 0o755)
    source = make_folder(shared / "src", 0o755, NOBODY)
    owned(put(source / "f", b"hers"), 0o644, NOBODY, NOBODY)
    destination = sticky / "dest"
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(destination)], "parents",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        as_nobody(script.format(roots=roots, d=destination))
        code, out, err = resumed(process)
    assert (code, out) == (2, b"")
    assert err.decode() == f"vesk: roundtrip: {destination}: {message} (try 'vesk roundtrip --help')\n"
    assert list(roots.iterdir()) == [] and stat.S_IMODE(os.stat(roots).st_mode) == 0o755


def swap_for_a_link(folder: Path, secret: Path) -> None:
    folder.rename(folder.with_name("a-moved"))
    os.symlink(secret, folder)


def swap_for_another_folder(folder: Path, secret: Path) -> None:
    folder.rename(folder.with_name("a-moved"))
    make_folder(folder, 0o777, NOBODY)
    os.symlink(secret / "secret name", folder / "her link")


@pytest.mark.parametrize("swap", [swap_for_a_link, swap_for_another_folder])
def test_a_folder_swapped_while_its_tree_is_listed_is_left_out(vesk_program, shared, swap):
    secret = make_folder(shared / "root only", 0o700)
    owned(put(secret / "secret name", b"SECRET"), 0o600, 0, 0)
    os.symlink("secret target", secret / "secret link")
    source = make_folder(shared / "src", 0o755, NOBODY)
    owned(make_folder(source / "a", 0o755, NOBODY), 0o755, NOBODY, NOBODY)
    owned(put(source / "a" / "listed", b"hers"), 0o644, NOBODY, NOBODY)
    owned(put(source / "fine", b"fine"), 0o644, NOBODY, NOBODY)
    destination = shared / "dest"
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(destination)], "listing",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        swap(source / "a", secret)
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert err.decode() == f"vesk: roundtrip: {source}/a: changed while it was listed; left out\n"
    assert sorted(p.name for p in destination.iterdir()) == ["fine"]
    assert (destination / "fine").read_bytes() == b"fine"


def test_attributes_are_never_read_through_a_folder_swapped_for_a_link(vesk_program, shared):
    secret = make_folder(shared / "root only", 0o700)
    owned(put(secret / "victim", b"listed" * 100), 0o600, 0, 0)
    try:
        os.setxattr(secret / "victim", "user.secret", b"SECRET")
    except OSError as error:
        pytest.skip(f"{shared} keeps no user.* attributes: {error}")
    source = make_folder(shared / "src", 0o755, NOBODY)
    owned(make_folder(source / "a", 0o755, NOBODY), 0o755, NOBODY, NOBODY)
    owned(put(source / "a" / "victim", b"listed" * 100), 0o644, NOBODY, NOBODY)
    os.setxattr(source / "a" / "victim", "user.hers", b"hers")
    destination = shared / "dest"
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(destination)], "restore",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        # Her copy is written; she puts a link to root's folder in her folder's place.
        (source / "a").rename(source / "a-moved")
        os.symlink(secret, source / "a")
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    assert "user.secret" not in os.listxattr(destination / "a" / "victim"), err.decode()
