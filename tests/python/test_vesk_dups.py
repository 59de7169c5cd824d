"""`vesk dups` against Python hashing every file."""

from __future__ import annotations

import hashlib
import os
import random
import re
from collections import defaultdict
from pathlib import Path
from typing import Dict, FrozenSet, Set, Tuple

import pytest

from conftest import PE_FOLDERS
from test_vesk_tool import put, run


def duplicate_tree(root: Path) -> None:
    rng = random.Random(3)
    for group, size in enumerate([1, 7, 8, 4096, 100_000, 9_000_000]):
        data = rng.randbytes(size)
        for copy in range(2 + group % 3):
            put(root / f"group{group}" / f"copy{copy}", data)
        # The same size, other bytes: a candidate that must not join the group.
        put(root / "decoys" / f"size{size}", data[:-1] + bytes([data[-1] ^ 0xFF]))
    put(root / "deep" / "er" / "copy of group4", (root / "group4" / "copy0").read_bytes())
    put(root / "unique", rng.randbytes(12345))
    for name in ("empty1", "empty2"):
        put(root / "empties" / name, b"")  # empty files are no duplicates
    os.link(root / "group3" / "copy0", root / "hard link to group3 copy0")
    put(root / "Ünïcødé 📦", (root / "group2" / "copy0").read_bytes())


def python_groups(*roots: Path) -> Set[FrozenSet[str]]:
    """Groups of files with equal bytes, by SHA-256, one path per inode."""
    by_digest: Dict[Tuple[int, bytes], Dict[Tuple[int, int], str]] = defaultdict(dict)
    for folder, _, names in (entry for root in roots for entry in os.walk(root)):
        for name in names:
            path = Path(folder) / name
            info = path.lstat()
            if info.st_size and path.is_file() and not path.is_symlink():
                key = (info.st_size, hashlib.sha256(path.read_bytes()).digest())
                by_digest[key].setdefault((info.st_dev, info.st_ino), str(path))
    return {frozenset(paths.values()) for paths in by_digest.values() if len(paths) > 1}


def as_files(groups: Set[FrozenSet[str]]) -> Set[FrozenSet[Tuple[int, int]]]:
    identity = lambda path: (os.stat(path).st_dev, os.stat(path).st_ino)  # noqa: E731
    return {frozenset(map(identity, g)) for g in groups}


def parse_dups(output: str) -> Tuple[Set[FrozenSet[str]], str]:
    *blocks, summary = output.split("\n\n")
    groups = set()
    for block in blocks:
        header, *paths = block.splitlines()
        assert re.fullmatch(rf"{len(paths)} files of \d+ bytes", header)
        groups.add(frozenset(paths))
    return groups, summary.strip()


@pytest.mark.parametrize("option", [[], ["--no-confirm"]])
def test_dups_finds_exactly_the_groups_that_hashing_every_file_finds(vesk_program, tmp_path, option):
    duplicate_tree(tmp_path / "tree")
    done = run(vesk_program, "dups", *option, tmp_path / "tree")
    assert (done.returncode, done.stderr) == (0, b"")
    groups, summary = parse_dups(done.stdout.decode())
    expected = python_groups(tmp_path / "tree")
    # A hard link is the same file, whichever of its names the walk meets first:
    # compare the files themselves, and never list one file twice.
    assert as_files(groups) == as_files(expected)
    assert all(len(as_files({g}).pop()) == len(g) for g in groups)
    wasted = sum((len(g) - 1) * Path(next(iter(g))).stat().st_size for g in expected)
    note = "; not confirmed byte for byte" if option else ""
    assert summary == (f"{len(expected)} groups, {sum(len(g) - 1 for g in expected)} duplicate files, "
                       f"{wasted} bytes wasted ({wasted / 1e6:.1f} MB){note}")


def test_dups_over_the_installed_pe_images_agrees_with_hashing(vesk_program):
    folders = [f for f in PE_FOLDERS if f.is_dir()]
    done = run(vesk_program, "dups", *folders)
    assert done.returncode == 0, done.stderr.decode()
    groups, _ = parse_dups(done.stdout.decode())
    expected = python_groups(*folders)
    assert expected, "the installed images hold duplicates"
    assert as_files(groups) == as_files(expected)


def test_dups_names_what_it_cannot_use(vesk_program, tmp_path):
    done = run(vesk_program, "dups", tmp_path / "missing")
    assert done.returncode == 1
    assert done.stderr.decode() == f"vesk: dups: {tmp_path / 'missing'}: not a folder\n"
    assert run(vesk_program, "dups").returncode == 2
    assert run(vesk_program, "dups", "--fast", tmp_path).returncode == 2
