"""`vesk roundtrip` keeps what `cp -a` keeps beyond bytes, owners, modes and
times: ACLs (never widened where DEST refuses them), extended attributes and
holes, and reports what DEST refuses. The sources lie on the work disk, which
keeps all three; ramfs is the DEST that keeps none."""

from __future__ import annotations

import os
import shutil
import stat
import subprocess
from pathlib import Path
from typing import Iterator

import pytest

from tool_support import mounted, paused, put, resumed, run

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="trusted.* attributes and mounting need root"),
    pytest.mark.skipif(shutil.which("setfacl") is None or shutil.which("setfattr") is None,
                       reason="setfacl and setfattr (Debian's acl and attr packages) are not installed"),
]

MIB = 1 << 20


@pytest.fixture
def ramfs(tmp_path) -> Iterator[Path]:
    yield from mounted("ramfs", tmp_path)


def tool(*command: object) -> str:
    return subprocess.run([str(c) for c in command], check=True, capture_output=True, text=True).stdout


def keeps_attributes(folder: Path) -> None:
    probe = put(folder / ".probe", b"")
    try:
        os.setxattr(probe, "user.probe", b"1")
    except OSError as error:
        pytest.skip(f"{folder} keeps no user.* attributes: {error}")
    finally:
        probe.unlink()


def acls(root: Path) -> str:
    return subprocess.run(["getfacl", "-R", "-n", "."], cwd=root, check=True, capture_output=True,
                          text=True).stdout


def attributes(root: Path) -> str:
    return subprocess.run(["getfattr", "-R", "-h", "-d", "-m", "-", "."], cwd=root, check=True,
                          capture_output=True, text=True).stdout


def kib_used(root: Path) -> dict:
    lines = subprocess.run(["du", "-a", "-k", "."], cwd=root, check=True, capture_output=True, text=True).stdout
    return {name: int(kib) for kib, name in (line.split("\t") for line in lines.splitlines())}


def acl_tree(root: Path) -> Path:
    """A file only a named user may write, its owning group shut out; a
    folder whose default ACL gives that user more."""
    secret = put(root / "secret", b"for nobody's eyes\n")
    tool("setfacl", "-m", "u::rw-,g::---,o::---,u:nobody:rw-,m::rw-", secret)
    (root / "shared").mkdir()  # its owning group's rwx is cut to r-x by the mask
    tool("setfacl", "-n", "-m", "g::rwx,u:nobody:rwx,m::r-x", root / "shared")
    tool("setfacl", "-d", "-m", "u:nobody:rwx", root / "shared")
    return root


def attribute_tree(root: Path) -> Path:
    put(root / "tagged", b"tagged\n")
    os.setxattr(root / "tagged", "user.colour", b"blue")
    os.setxattr(root / "tagged", "trusted.origin", b"\x00binary\xff")
    (root / "folder").mkdir()
    os.setxattr(root / "folder", "user.note", b"kept too")
    os.symlink("tagged", root / "link")
    os.setxattr(root / "link", "trusted.of-the-link", b"itself", follow_symlinks=False)
    return root


def hole_tree(root: Path) -> Path:
    """Files with holes: one written from a batch (8 MiB, batches of 1 MiB),
    one copied in chunks (64 MiB, past 16 batch sizes); data at the start,
    amid holes and at the end."""
    for name, size in (("batched", 8 * MIB), ("streamed", 64 * MIB)):
        with open(put(root / name, b""), "r+b") as file:
            file.truncate(size)
            for offset in (0, size // 2 + 12345, size - 100):
                file.seek(offset)
                file.write(b"data " * 20)
    return root


def test_an_acl_comes_back_as_cp_a_keeps_it(vesk_program, tmp_path):
    keeps_attributes(tmp_path)
    source = acl_tree(tmp_path / "src")
    done = run(vesk_program, "roundtrip", "-q", "--batch-size=1M", source, tmp_path / "dest")
    assert acls(tmp_path / "dest") == acls(source)
    assert "group::---" in tool("getfacl", "-n", tmp_path / "dest" / "secret")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert "compared: contents, owners, permission bits, ACLs, extended attributes" in done.stdout.decode()


def test_a_dest_in_a_folder_with_a_default_acl_passes_it_on_to_no_copy(vesk_program, tmp_path):
    keeps_attributes(tmp_path)
    put(tmp_path / "src" / "group only", b"x")
    os.chmod(tmp_path / "src" / "group only", 0o640)
    (tmp_path / "parent").mkdir()
    tool("setfacl", "-d", "-m", "u:nobody:rwx", tmp_path / "parent")
    done = run(vesk_program, "roundtrip", "-q", tmp_path / "src", tmp_path / "parent" / "dest")
    assert acls(tmp_path / "parent" / "dest") == acls(tmp_path / "src")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()


def test_an_acl_or_attribute_changed_before_the_compare_is_reported(vesk_program, tmp_path):
    keeps_attributes(tmp_path)
    source = tmp_path / "src"
    acl_tree(source)
    attribute_tree(source)
    destination = tmp_path / "dest"
    with paused([str(vesk_program), "roundtrip", "-q", str(source), str(destination)], "verify",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        tool("setfacl", "-n", "-m", "u:nobody:r--", destination / "secret")  # the mask, so the mode, kept
        os.setxattr(destination / "tagged", "user.colour", b"red")
        os.setxattr(destination / "folder", "user.extra", b"not in the source")
        code, out, err = resumed(process)
    assert code == 1, out.decode()
    for line in (f"{destination}/secret: its ACL differs from the source's",
                 f"{destination}/tagged: its extended attribute user.colour differs from the source's",
                 f"{destination}/folder: its extended attribute user.extra differs from the source's"):
        assert f"vesk: roundtrip: {line}\n" in err.decode(), err.decode()


def test_an_acl_dest_refuses_is_reported_and_its_group_gains_nothing(vesk_program, tmp_path, ramfs):
    source = acl_tree(tmp_path / "src")
    destination = ramfs / "dest"
    done = run(vesk_program, "roundtrip", "-q", source, destination)
    assert done.returncode == 1, done.stdout.decode()
    err = done.stderr.decode()
    assert (f"vesk: roundtrip: {destination}/secret: its ACL cannot be kept (Operation not supported); "
            "its group has only the ACL's owning-group permissions\n") in err
    assert f"{destination}/shared: its default ACL cannot be kept" in err
    # The owning group's ---, never the mask's rw-; the folder's rwx within its mask: r-x.
    assert stat.S_IMODE(os.lstat(destination / "secret").st_mode) == 0o600
    assert stat.S_IMODE(os.lstat(destination / "shared").st_mode) == 0o755
    assert "problems reported above" in done.stdout.decode()


def test_extended_attributes_come_back_links_own_included(vesk_program, tmp_path):
    keeps_attributes(tmp_path)
    source = attribute_tree(tmp_path / "src")
    done = run(vesk_program, "roundtrip", "-q", source, tmp_path / "dest")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert attributes(tmp_path / "dest") == attributes(source)
    assert "trusted.of-the-link" in attributes(tmp_path / "dest")


def test_extended_attributes_dest_refuses_are_reported_a_links_counted(vesk_program, tmp_path, ramfs):
    keeps_attributes(tmp_path)
    source = attribute_tree(tmp_path / "src")
    destination = ramfs / "dest"
    done = run(vesk_program, "roundtrip", "-q", source, destination)
    assert done.returncode == 1, done.stdout.decode()
    err = done.stderr.decode()
    for name, attribute in (("tagged", "user.colour"), ("tagged", "trusted.origin"), ("folder", "user.note")):
        assert (f"vesk: roundtrip: {destination}/{name}: its extended attribute {attribute} cannot be kept: "
                "Operation not supported\n") in err
    assert "/link" not in err
    assert "attributes  1 of symbolic links left: the system sets none on a link" in done.stdout.decode()


def test_holes_come_back_as_holes_and_the_bytes_as_they_were(vesk_program, tmp_path):
    source = hole_tree(tmp_path / "src")
    done = run(vesk_program, "roundtrip", "-q", "--batch-size=1M", source, tmp_path / "dest")
    used = kib_used(tmp_path / "dest")
    for name in ("batched", "streamed"):
        assert (tmp_path / "dest" / name).read_bytes() == (source / name).read_bytes()
        assert used[f"./{name}"] <= 64, used  # three runs of data, a block or two each
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert "sparse      2 files with holes, 0 of them written whole" in done.stdout.decode()


def test_a_dest_without_holes_gets_whole_files_counted_not_failed(vesk_program, tmp_path, ramfs):
    source = hole_tree(tmp_path / "src")
    done = run(vesk_program, "roundtrip", "-q", "--batch-size=1M", source, ramfs / "dest")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    out = done.stdout.decode()
    assert "sparse      2 files with holes, " in out and " 0 of them written whole" not in out, out
    assert (ramfs / "dest" / "batched").read_bytes() == (source / "batched").read_bytes()


def test_a_mixed_tree_comes_back_as_cp_a_brings_it_back(vesk_program, tmp_path):
    keeps_attributes(tmp_path)
    source = tmp_path / "src"
    acl_tree(source / "acls")
    attribute_tree(source / "attributes")
    hole_tree(source / "holes")
    os.link(source / "acls" / "secret", source / "attributes" / "secret too")
    os.link(source / "holes" / "batched", source / "acls" / "batched too")
    done = run(vesk_program, "roundtrip", "-q", "--batch-size=1M", source, tmp_path / "dest")
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    subprocess.run(["cp", "-a", str(source), str(tmp_path / "cp")], check=True)
    assert acls(tmp_path / "dest") == acls(tmp_path / "cp")
    assert attributes(tmp_path / "dest") == attributes(tmp_path / "cp")
    assert kib_used(tmp_path / "dest") == kib_used(tmp_path / "cp")
