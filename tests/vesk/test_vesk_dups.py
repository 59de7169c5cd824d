"""`vesk dups` against Python hashing every file, and beside jdupes."""

from __future__ import annotations

import fcntl
import hashlib
import json
import os
import random
import re
import resource
import shutil
import subprocess
from collections import defaultdict
from pathlib import Path
from typing import Dict, FrozenSet, List, Set, Tuple

import pytest

from tool_support import PE_FOLDERS, paused, put, resumed, run, stderr_on_a_terminal

Identity = Tuple[int, int]
SIDE_BY_SIDE = 16  # groups up to this size are compared without fingerprints


def duplicate_tree(root: Path) -> None:
    rng = random.Random(3)
    for group, size in enumerate([1, 7, 8, 4096, 4097, 100_000, 1_048_577, 9_000_000]):
        data = rng.randbytes(size)
        for copy in range(2 + group % 3):
            put(root / f"group{group}" / f"copy{copy}", data)
        # The same size and head, another last byte: a candidate that must not join.
        put(root / "decoys" / f"size{size}", data[:-1] + bytes([data[-1] ^ 0xFF]))
    # Groups above SIDE_BY_SIDE files go through fingerprints first: one of files
    # that fit a batch, one of streamed files, each with a decoy among them.
    for name, size in [("many small", 5000), ("many large", 1_100_000)]:
        data = rng.randbytes(size)
        for copy in range(SIDE_BY_SIDE + 3):
            put(root / name / f"{copy:02}", data)
        put(root / name / "10 decoy", data[:-1] + b"\x00" if data[-1] else data[:-1] + b"\x01")
    put(root / "deep" / "er" / "copy of group5", (root / "group5" / "copy0").read_bytes())
    put(root / "unique", rng.randbytes(12345))
    for name in ("empty1", "empty2"):
        put(root / "empties" / name, b"")  # empty files are no duplicates
    os.link(root / "group3" / "copy0", root / "hard link to group3 copy0")
    put(root / "Ünïcødé 📦", (root / "group2" / "copy0").read_bytes())
    os.symlink(root / "group1" / "copy0", root / "symbolic link to group1")


def identity(path: str) -> Identity:
    info = os.lstat(path)
    return info.st_dev, info.st_ino


def python_groups(*roots: Path) -> Set[FrozenSet[Identity]]:
    """Groups of files with equal bytes, by SHA-256, as identities."""
    by_digest: Dict[Tuple[int, bytes], Set[Identity]] = defaultdict(set)
    for folder, _, names in (entry for root in roots for entry in os.walk(root)):
        for name in names:
            path = Path(folder) / name
            info = path.lstat()
            if info.st_size and path.is_file() and not path.is_symlink():
                key = (info.st_size, hashlib.sha256(path.read_bytes()).digest())
                by_digest[key].add((info.st_dev, info.st_ino))
    return {frozenset(files) for files in by_digest.values() if len(files) > 1}


def parse_text(output: str) -> List[List[str]]:
    """The groups of the text output, each checked against its header."""
    groups = []
    for block in output.split("\n\n")[:-1]:
        header, *paths = block.split("\n")
        size = int(re.fullmatch(rf"{len(paths)} files of (\d+) bytes", header).group(1))
        assert all(os.path.getsize(p) == size for p in paths)
        groups.append(paths)
    assert output == "".join(f"{len(g)} files of {os.path.getsize(g[0])} bytes\n" + "".join(p + "\n" for p in g) + "\n"
                             for g in groups)
    return groups


def json_groups(stdout: bytes) -> Tuple[List[List[str]], dict]:
    document = json.loads(stdout)
    return [group["files"] for group in document["groups"]], document["summary"]


def as_identities(groups: List[List[str]]) -> Set[FrozenSet[Identity]]:
    found = {frozenset(map(identity, group)) for group in groups}
    # One file is one member: never two names of one file in a group.
    assert sorted(map(len, found)) == sorted(map(len, groups))
    return found


def summary_line(groups: Set[FrozenSet[Identity]], sizes: Dict[Identity, int], confirmed: bool = True) -> str:
    wasted = sum((len(g) - 1) * sizes[next(iter(g))] for g in groups)
    note = "" if confirmed else "; not confirmed byte for byte"
    return (f"{len(groups)} groups, {sum(len(g) - 1 for g in groups)} duplicate files, "
            f"{wasted} bytes wasted ({wasted / 1e6:.1f} MB){note}\n")


def sizes_of(root: Path) -> Dict[Identity, int]:
    return {identity(str(p)): p.lstat().st_size for p in root.rglob("*") if p.is_file()}


@pytest.mark.parametrize("option", [[], ["--no-confirm"]])
def test_dups_finds_exactly_the_groups_that_hashing_every_file_finds(vesk_program, tmp_path, option):
    duplicate_tree(tmp_path / "tree")
    done = run(vesk_program, "dups", *option, tmp_path / "tree")
    expected = python_groups(tmp_path / "tree")
    assert done.returncode == 0, done.stderr
    assert done.stderr.decode() == summary_line(expected, sizes_of(tmp_path / "tree"), confirmed=not option)
    groups = parse_text(done.stdout.decode())
    assert as_identities(groups) == expected
    # In the order of their first files, each group in listing order.
    listing = run(vesk_program, "dups", "--json", *option, tmp_path / "tree")
    assert json_groups(listing.stdout)[0] == groups


def test_dups_over_the_installed_pe_images_agrees_with_hashing(vesk_program):
    folders = [f for f in PE_FOLDERS if f.is_dir()]
    done = run(vesk_program, "dups", *folders)
    assert done.returncode == 0, done.stderr.decode()
    expected = python_groups(*folders)
    assert expected, "the installed images hold duplicates"
    assert as_identities(parse_text(done.stdout.decode())) == expected


def three_copies_and_a_link(root: Path, linked: int) -> None:
    """Copies a, c, e of one content, and b: a hard link to the `linked`-th of
    them, so that the link's name comes before, among and after the others."""
    data = random.Random(linked).randbytes(20_000)
    for name in "ace":
        put(root / name, data)
    os.link(root / "ace"[linked], root / "b")
    put(root / "d", b"different")


@pytest.mark.parametrize("linked", [0, 1, 2])
def test_a_hard_link_at_any_position_is_one_member(vesk_program, tmp_path, linked):
    three_copies_and_a_link(tmp_path, linked)
    for option in [[], ["--no-confirm"]]:
        done = run(vesk_program, "dups", "--summary-stdout", *option, tmp_path)
        assert done.returncode == 0, done.stderr
        # Of the link and its target, the name listed first stands for the file.
        first_names = [str(tmp_path / n) for n in sorted({"a", "b", "c", "e"} - {max("b", "ace"[linked])})]
        assert done.stdout.decode().startswith(f"3 files of 20000 bytes\n" + "".join(n + "\n" for n in first_names))
        assert done.stdout.decode().endswith("\n1 groups, 2 duplicate files, 40000 bytes wasted (0.0 MB)"
                                             + ("; not confirmed byte for byte" if option else "") + "\n")


@pytest.mark.parametrize("operands", [["tree", "tree/group0"], ["tree/group0", "tree"], ["tree", "tree"],
                                      ["tree", "tree/./group0/.."]])
def test_a_file_reached_through_two_operands_is_one_member(vesk_program, tmp_path, operands):
    rng = random.Random(5)
    for group, size in enumerate([10, 5000, 2_000_000]):
        data = rng.randbytes(size)
        put(tmp_path / "tree" / f"group{group}" / "x", data)
        put(tmp_path / "tree" / f"group{group}" / "y", data)
    put(tmp_path / "tree" / "group0" / "only one", rng.randbytes(10))
    alone = run(vesk_program, "dups", "--json", tmp_path / "tree")
    done = run(vesk_program, "dups", "--json", *[tmp_path / o for o in operands])
    assert done.returncode == 0, done.stderr
    groups, summary = json_groups(done.stdout)
    assert as_identities(groups) == as_identities(json_groups(alone.stdout)[0])
    assert summary == {"groups": 3, "duplicate_files": 3, "wasted_bytes": 2_005_010, "confirmed": True, "failures": 0}
    # The name printed is the one reached first.
    assert groups[0][0].startswith(str(tmp_path / operands[0]))


ODD_NAMES = [b"b\nimportant", b"tab\there", b"esc\x1b[31mred", b"it's", b"not utf-8 \xff\xfe", "Ünï 📦".encode()]


def odd_names_tree(root: Path) -> List[bytes]:
    data = random.Random(6).randbytes(6000)
    root.mkdir(parents=True, exist_ok=True)
    paths = [os.fsencode(root) + b"/" + name for name in ODD_NAMES]
    for path in paths:
        with open(path, "wb") as file:
            file.write(data)
    put(root / "important", b"an unrelated file that a careless script would delete")
    return sorted(paths)


def test_names_are_quoted_for_the_shell_and_given_raw_with_print0_and_json(vesk_program, tmp_path):
    paths = odd_names_tree(tmp_path)
    done = run(vesk_program, "dups", tmp_path)
    assert done.returncode == 0, done.stderr
    root = os.fsencode(tmp_path)
    assert done.stdout.split(b"\n")[1:len(paths) + 1] == [b"'" + root + name for name in [
        b"/b'$'\\n''important'", b"/esc'$'\\033''[31mred'", b"/it'\\''s'", b"/not utf-8 '$'\\377\\376'",
        b"/tab'$'\\t''here'"]] + [root + "/Ünï 📦".encode()]
    # What the shell makes of the quoted names is the names themselves.
    quoted = done.stdout.split(b"\n")[1:len(paths)]
    echoed = subprocess.run(["bash", "-c", "printf '%s\\0' " + b" ".join(quoted).decode("utf-8", "surrogateescape")],
                            capture_output=True, env={"LC_ALL": "C.UTF-8"})
    assert echoed.stdout.split(b"\0")[:-1] == paths[:-1]

    print0 = run(vesk_program, "dups", "-0q", tmp_path)
    assert (print0.returncode, print0.stdout) == (0, b"".join(p + b"\0" for p in paths) + b"\0")
    as_json = run(vesk_program, "dups", "--json", tmp_path)
    assert [list(map(os.fsencode, g)) for g in json_groups(as_json.stdout)[0]] == [paths]


def test_summary_goes_to_standard_error_unless_asked_for_on_standard_output(vesk_program, tmp_path):
    three_copies_and_a_link(tmp_path, 0)
    line = "1 groups, 2 duplicate files, 40000 bytes wasted (0.0 MB)\n"
    default = run(vesk_program, "dups", tmp_path)
    asked = run(vesk_program, "dups", "--summary-stdout", tmp_path)
    assert (default.returncode, default.stderr.decode()) == (0, line)
    assert (asked.returncode, asked.stderr, asked.stdout.decode()) == (0, b"", default.stdout.decode() + line)
    document = run(vesk_program, "dups", "--json", tmp_path)
    assert (document.returncode, document.stderr) == (0, b"")
    assert json_groups(document.stdout)[1] == {"groups": 1, "duplicate_files": 2, "wasted_bytes": 40000,
                                               "confirmed": True, "failures": 0}
    empty = run(vesk_program, "dups", "--json", tmp_path / "a", tmp_path / "nothing here")
    assert empty.returncode == 1 and json.loads(empty.stdout)["groups"] == []


def test_the_command_line_is_read_as_gnu_tools_read_it(vesk_program, tmp_path):
    put(tmp_path / "-dir" / "x", b"same")
    put(tmp_path / "-dir" / "y", b"same")
    cases = [  # arguments, exit code, what standard output starts with, what standard error holds
        ([], 2, b"", b"vesk: dups: no folder given (try 'vesk dups --help')\n"),
        (["--fast", "."], 2, b"", b"unknown option"),
        (["-x", "."], 2, b"", b"unknown option"),
        (["--json", "-0", "."], 2, b"", b"exclude each other"),
        (["-h"], 0, b"usage: vesk dups [OPTION]... DIR...\n", b""),
        (["--help", "missing"], 0, b"usage: vesk dups", b""),
        (["--", "-dir"], 0, b"2 files of 4 bytes\n-dir/x\n-dir/y\n\n", b"1 groups"),
        (["-dir"], 2, b"", b"unknown option"),
        (["-q", "--", "-dir", "missing"], 1, b"2 files", b"vesk: dups: missing: not a folder\n"),
        (["--", "-dir/x"], 1, b"", b"vesk: dups: -dir/x: not a folder\n"),
    ]
    for arguments, code, stdout, stderr in cases:
        done = run(vesk_program, "dups", *arguments, cwd=tmp_path)
        assert (done.returncode, done.stdout[:len(stdout)]) == (code, stdout), arguments
        assert stderr in done.stderr, (arguments, done.stderr)
    help_text = run(vesk_program, "dups", "--help").stdout.decode()
    for option in ["--no-confirm", "-0, --print0", "--json", "--summary-stdout", "-q, --quiet", "-h, --help", "--"]:
        assert f"  {option}" in help_text


def test_output_that_cannot_be_written_is_a_failure(vesk_program, tmp_path):
    three_copies_and_a_link(tmp_path, 1)
    for option in [[], ["--json"], ["-0"], ["--help"]]:
        with open("/dev/full", "wb") as full:
            done = subprocess.run([str(vesk_program), "dups", *option, str(tmp_path)], stdout=full,
                                  stderr=subprocess.PIPE, timeout=60)
        assert done.returncode == 1, option
        assert done.stderr.endswith(b"vesk: write error: No space left on device\n"), option


def test_progress_is_drawn_on_a_terminal_unless_quiet(vesk_program, tmp_path):
    three_copies_and_a_link(tmp_path, 2)

    def on_a_terminal(*option: str) -> bytes:
        code, drawn = stderr_on_a_terminal(str(vesk_program), "dups", *option, str(tmp_path))
        assert code == 0
        return drawn

    assert b"\r\x1b[Kheads " in on_a_terminal()
    assert on_a_terminal("-q").replace(b"\r\n", b"\n") == b"1 groups, 2 duplicate files, 40000 bytes wasted (0.0 MB)\n"


def big_groups(root: Path) -> Dict[str, Path]:
    """A pair and a group above SIDE_BY_SIDE of streamed files, and the file of
    each that a test will make fail."""
    rng = random.Random(7)
    pair, crowd = rng.randbytes(3_000_000), rng.randbytes(1_500_000)
    put(root / "pair" / "a", pair)
    put(root / "pair" / "b", pair)
    for i in range(SIDE_BY_SIDE + 2):
        put(root / "crowd" / f"{i:02}", crowd)
    return {"pair": root / "pair" / "b", "crowd": root / "crowd" / "05"}


@pytest.mark.parametrize("option", [[], ["--no-confirm"]])
@pytest.mark.parametrize("fault", ["read error", "shorter", "held"])
def test_a_file_that_fails_while_it_is_streamed_is_reported(vesk_program, tmp_path, option, fault):
    victims = big_groups(tmp_path)
    expected = {"pair": [], "crowd": [str(tmp_path / "crowd" / f"{i:02}") for i in range(SIDE_BY_SIDE + 2) if i != 5]}
    command = [str(vesk_program), "dups", "--json", *option, str(tmp_path)]
    holders = []
    if fault == "held":
        # Held by another program without sharing: the library opens files as
        # Windows shares them, which a POSIX lock stands in for.
        for victim in victims.values():
            holders.append(open(victim, "rb"))
            fcntl.flock(holders[-1], fcntl.LOCK_EX)
    else:
        if shutil.which("strace") is None:
            pytest.fail("strace is not installed (a set-up dependency)")
        # The first read of each victim (its head) succeeds, every later one fails.
        injected = "error=EIO" if fault == "read error" else "retval=0"
        command = ["strace", "-f", "-qq", "-o", "/dev/null", *[f"-P{v}" for v in victims.values()],
                   "-e", "trace=read", "-e", f"inject=read:{injected}:when=2+", *command]
    try:
        done = subprocess.run(command, capture_output=True, timeout=120)
    finally:
        for holder in holders:
            holder.close()
    assert done.returncode == 1, done.stderr
    for victim in victims.values():
        assert f"vesk: dups: {victim}: ".encode() in done.stderr
    groups, summary = json_groups(done.stdout)
    assert groups == sorted(g for g in expected.values() if g) and summary["failures"] == len(victims)


def test_threads_that_cannot_be_started_leave_the_work_to_those_that_can(vesk_program, tmp_path):
    duplicate_tree(tmp_path / "tree")
    free = run(vesk_program, "dups", "--json", tmp_path / "tree")
    assert free.returncode == 0
    # Each thread's stack is as large as the stack limit; the address-space
    # limit leaves room for none of them, or for a few.
    for stack_mib, address_space_mib in [(1024, 768), (128, 900)]:
        def limit() -> None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_mib << 20, stack_mib << 20))
            resource.setrlimit(resource.RLIMIT_AS, (address_space_mib << 20, address_space_mib << 20))
        done = run(vesk_program, "dups", "--json", tmp_path / "tree", preexec_fn=limit)
        assert (done.returncode, done.stderr, done.stdout) == (0, b"", free.stdout), stack_mib


def test_dups_and_jdupes_agree_on_the_groups(vesk_program, tmp_path):
    """A peer that no one here wrote, on copies, hard links at every position,
    empty files, odd names and overlapping operands."""
    if shutil.which("jdupes") is None:
        pytest.fail("jdupes is not installed (a set-up dependency)")
    duplicate_tree(tmp_path / "tree")
    for linked in range(3):
        three_copies_and_a_link(tmp_path / "tree" / f"linked{linked}", linked)
    odd_names_tree(tmp_path / "tree" / "odd")
    operands = [tmp_path / "tree", tmp_path / "tree" / "group5", tmp_path / "tree"]
    done = run(vesk_program, "dups", "--json", *operands)
    assert done.returncode == 0, done.stderr
    peer = run("jdupes", "-r", "-q", "-0", *operands)
    assert peer.returncode == 0, peer.stderr
    # jdupes -0 ends each name with a NUL and each group with one more.
    peer_groups = [g.split(b"\0") for g in peer.stdout.split(b"\0\0") if g]
    mine = as_identities([list(map(os.fsencode, g)) for g in json_groups(done.stdout)[0]])
    theirs = {frozenset(map(identity, g)) for g in peer_groups}
    assert mine == {g for g in theirs if len(g) > 1}
    assert mine == python_groups(tmp_path / "tree")


def a_fifo(victim: Path, elsewhere: Path) -> None:
    victim.unlink()
    os.mkfifo(victim)  # opened blocking, it would wait for a writer for ever


def a_link_to_the_same_bytes(victim: Path, elsewhere: Path) -> None:
    # As root over a user's tree: her link to a file of root's with the same bytes.
    elsewhere.write_bytes(victim.read_bytes())
    elsewhere.chmod(0o600)
    victim.unlink()
    os.symlink(elsewhere, victim)


def another_file(victim: Path, elsewhere: Path) -> None:
    elsewhere.write_bytes(victim.read_bytes())
    os.rename(elsewhere, victim)


@pytest.mark.parametrize("option", [[], ["--no-confirm"]])
@pytest.mark.parametrize("copies", [3, SIDE_BY_SIDE + 2])
@pytest.mark.parametrize("swap", [a_fifo, a_link_to_the_same_bytes, another_file])
def test_a_file_swapped_after_its_first_read_is_reported_and_never_read(vesk_program, tmp_path, swap, copies,
                                                                        option):
    data = random.Random(11).randbytes(300_000)
    tree = tmp_path / "tree"
    for copy in range(copies):
        put(tree / f"{copy:02}", data)
    victim = tree / "01"
    with paused([str(vesk_program), "dups", "--json", "-q", *option, str(tree)], "compare",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
        swap(victim, tmp_path / "root only")
        code, out, err = resumed(process)
    assert code == 1, err
    assert f"vesk: dups: {victim}: changed since its first read; left out".encode() in err, err
    groups, summary = json_groups(out)
    assert groups == [[str(tree / f"{copy:02}") for copy in range(copies) if copy != 1]]
    assert summary["failures"] == 1


@pytest.mark.parametrize("value", ["bogus", "pack", "COMPARE", "compare\x1b"])
def test_an_unknown_pause_point_is_a_wrong_command_line(vesk_program, tmp_path, value):
    put(tmp_path / "a", b"same")
    done = subprocess.run([str(vesk_program), "dups", str(tmp_path)], env={**os.environ, "VESK_TEST_PAUSE": value},
                          capture_output=True, timeout=60)
    shown = value.replace("\x1b", "?")
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode() == (f"vesk: dups: VESK_TEST_PAUSE names no pause point: '{shown}' (it takes "
                                    "compare) (try 'vesk dups --help')\n")
