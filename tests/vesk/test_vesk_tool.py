"""The `vesk` program: its command lines, crc against zlib, roundtrip recreating a
generated tree exactly (bytes, modes, times and links, judged by os.lstat)."""

from __future__ import annotations

import os
import random
import re
import resource
import stat
import subprocess
import zlib
from pathlib import Path
from typing import Dict, List, Set, Tuple

import pytest

from tool_support import ROOT, put, run, stderr_on_a_terminal

VERSION = re.search(r'#define VESK_NATIVE_VERSION_STRING "(.+)"',
                    (ROOT / "native" / "include" / "vesk_native.h").read_text()).group(1)

BATCH_BYTES = 16 << 20  # the default batch: vesk reads larger files one by one

# Batch sizes to run roundtrip with: the default, and one that cuts the trees
# below into many batches, so that duplicates cross batches, the PE image takes
# a batch of its own and the large file (over 16 batch sizes) is streamed.
BATCH_OPTIONS = pytest.mark.parametrize("batch_option", [[], ["--batch-size=128K"]], ids=["default", "128K"])

# What a roundtrip compares; owners only where it can give its copies any owner.
COMPARED = ("contents, " + ("owners, " if os.geteuid() == 0 else "") +
            "permission bits, ACLs, extended attributes, modification times, hard links, link targets")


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


# ---- command lines ---------------------------------------------------------

COMMAND_LINES = [  # arguments, exit code, standard output, standard error (regular expressions)
    ([], 2, "", r"usage: vesk COMMAND .*"),
    (["--help"], 0, r"usage: vesk COMMAND .*GNU ls quotes it.*Exit status: 0 .*", ""),
    (["-h"], 0, r"usage: vesk COMMAND .*", ""),
    (["help"], 0, r"usage: vesk COMMAND .*", ""),
    (["--version"], 0, rf"vesk {re.escape(VERSION)}\n", ""),
    (["bogus"], 2, "", r"vesk: unknown command bogus \(try 'vesk --help'\)\n"),
    (["--bogus"], 2, "", r"vesk: unknown option --bogus \(try 'vesk --help'\)\n"),
    (["crc"], 2, "", r"vesk: crc: no file given \(try 'vesk crc --help'\)\n"),
    (["crc", "--"], 2, "", r"vesk: crc: no file given .*"),
    (["crc", "--help"], 0, r"usage: vesk crc \[--\] FILE\.\.\.\n.*", ""),
    (["crc", "some file", "-h"], 0, r"usage: vesk crc .*", ""),
    (["crc", "-x", "f"], 2, "", r"vesk: crc: unknown option -x \(try 'vesk crc --help'\)\n"),
    (["roundtrip", "--help", "x"], 0,
     r"usage: vesk roundtrip \[-q\] \[--batch-size=BYTES\] \[--\] SRC\.\.\. DEST\n.*skips the branch filter.*", ""),
    (["roundtrip", "-qh"], 0, r"usage: vesk roundtrip .*", ""),
    (["roundtrip"], 2, "", r"vesk: roundtrip: no SRC and DEST given \(try 'vesk roundtrip --help'\)\n"),
    (["roundtrip", "x"], 2, "", r"vesk: roundtrip: no DEST given .*"),
    (["roundtrip", "--fast", "a", "b"], 2, "", r"vesk: roundtrip: unknown option --fast .*"),
    (["roundtrip", "src", ""], 2, "", r"vesk: roundtrip: an operand is empty \(try 'vesk roundtrip --help'\)\n"),
    (["roundtrip", "a", "b", "--batch-size"], 2, "", r"vesk: roundtrip: option --batch-size needs a value .*"),
] + [
    (["roundtrip", "--batch-size", size, "a", "b"], 2, "",
     rf"vesk: roundtrip: --batch-size takes a size from 1K to 1G, not '{re.escape(size)}' .*")
    for size in ["", "0", "1023", "1KB", "12X", "-1", "2G", "1048577K", "99999999999999999999", "1 M"]
]


@pytest.mark.parametrize("arguments, code, out, err", COMMAND_LINES,
                         ids=[" ".join(line[0]) or "(nothing)" for line in COMMAND_LINES])
def test_command_lines(vesk_program, tmp_path, arguments, code, out, err):
    done = run(vesk_program, *arguments, cwd=tmp_path)
    assert done.returncode == code, done.stderr
    assert re.fullmatch(out, done.stdout.decode(), re.DOTALL), done.stdout
    assert re.fullmatch(err, done.stderr.decode(), re.DOTALL), done.stderr


def test_double_dash_makes_the_rest_operands(vesk_program, tmp_path):
    for name in ("--help", "-h", "--"):
        put(tmp_path / name, name.encode())
    done = run(vesk_program, "crc", "--", "--help", "-h", "--", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout.decode().splitlines() == [f"{zlib.crc32(n.encode()):08x}  {n}" for n in ("--help", "-h", "--")]


ODD_NAMES = [b"b\nimportant", b"esc\x1b[31mred", b"it's", b"tab\there", b"\xff\xfe not utf-8", b"del\x7f",
             b"\r", b"plain name"]


def test_crc_prints_each_name_so_that_the_shell_reads_it_back(vesk_program, tmp_path):
    # A name with a line feed must not read as two lines, the second naming
    # another file, nor may escape sequences reach the terminal. Names that
    # need no quoting are printed as they are, as cksum prints them.
    put(tmp_path / "important", b"a real file of that name")
    for name in ODD_NAMES:
        with open(os.fsencode(tmp_path) + b"/" + name, "wb") as f:
            f.write(name)
    done = run(vesk_program, "crc", *ODD_NAMES, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    lines = done.stdout.split(b"\n")[:-1]
    assert len(lines) == len(ODD_NAMES)
    for name, line in zip(ODD_NAMES, lines):
        digits, printed = line.split(b"  ", 1)
        assert digits == b"%08x" % zlib.crc32(name)
        assert not re.search(rb"[\x00-\x1f\x7f]", printed), printed
        if printed != name:  # quoted: the shell reads the name back
            printed = subprocess.run(["bash", "-c", b"printf %s " + printed], capture_output=True).stdout
        assert printed == name


@pytest.mark.parametrize("command", [["crc", "FILE"], ["--help"], ["--version"], ["crc", "--help"],
                                     ["roundtrip", "SRC", "DEST"]])
def test_lost_output_is_a_write_error(vesk_program, tmp_path, command):
    put(tmp_path / "FILE", b"x")
    put(tmp_path / "SRC" / "f", b"x")
    with open("/dev/full", "wb") as full:
        done = subprocess.run([str(vesk_program), *command], stdout=full, stderr=subprocess.PIPE, cwd=tmp_path,
                              timeout=60)
    assert done.returncode == 1
    assert done.stderr.decode().endswith("vesk: write error: No space left on device\n"), done.stderr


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


@BATCH_OPTIONS
def test_roundtrip_recreates_a_generated_tree_exactly(vesk_program, tmp_path, pe_image, batch_option):
    source, target = tmp_path / "source", tmp_path / "target"
    generated_tree(source, pe_image)
    done = run(vesk_program, "roundtrip", *batch_option, source, target)
    output = done.stdout.decode()
    assert (done.returncode, done.stderr) == (0, b""), output
    folders, files = snapshot(source)
    assert snapshot(target) == (folders, files)
    assert summary_field(output, "files").startswith(f"{len(files)} (")
    assert summary_field(output, "duplicates").startswith("4 files")  # two of shared, the exe, the large one
    assert summary_field(output, "filtered") == "1 PE images through the branch filter"
    assert summary_field(output, "result") == (
        f"all {len(files)} files, {len(folders) + 1} folders and 0 symbolic links came back identical "
        f"(compared: {COMPARED})")
    for phase in ("pack", "write", "compare"):
        assert re.fullmatch(r"\d+\.\d MB/s +\d+\.\d{3} s", summary_field(output, phase)), phase


def test_roundtrip_runs_on_the_threads_that_can_be_started(vesk_program, tmp_path):
    for i in range(1200):  # enough files for the walk and the library's pool to ask for threads
        put(tmp_path / "source" / f"d{i % 4}" / f"{i}", bytes([i % 251]) * (2_000 + i))
    # Each thread's stack is as large as the stack limit, which the address-space
    # limit leaves no room for: no thread but the main one can start.
    def limit() -> None:
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (768 << 20, 768 << 20))
    done = run(vesk_program, "roundtrip", tmp_path / "source", tmp_path / "target", preexec_fn=limit)
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert snapshot(tmp_path / "target") == snapshot(tmp_path / "source")


def lstat_snapshot(root: Path) -> Tuple[Dict[str, dict], List[List[str]]]:
    """Every entry below root (and root itself) as os.lstat sees it, and the
    names that share a file."""
    entries, names_of_file = {}, {}
    for folder, subfolders, names in os.walk(root):
        for path in [Path(folder) / name for name in subfolders + names] + ([root] if Path(folder) == root else []):
            info = os.lstat(path)
            record = {"type": stat.S_IFMT(info.st_mode), "mtime": info.st_mtime_ns}
            if stat.S_ISLNK(info.st_mode):
                record["target"] = os.readlink(path)
            else:
                record["mode"] = stat.S_IMODE(info.st_mode)
            if stat.S_ISREG(info.st_mode):
                record["bytes"] = path.read_bytes()
                names_of_file.setdefault((info.st_dev, info.st_ino), []).append(str(path.relative_to(root)))
            entries[str(path.relative_to(root))] = record
    return entries, sorted(sorted(names) for names in names_of_file.values())


def metadata_tree(root: Path, outside: Path) -> None:
    """Modes, times to the nanosecond, hard links at every position of their
    group (and one whose other name lies outside), symbolic links of every kind,
    a folder that cannot be written, and a named pipe."""
    rng = random.Random(3)
    for name, mode in [("plain", 0o644), ("script", 0o755), ("secret", 0o600), ("read only", 0o444),
                       ("setuid", 0o4755), ("a/b/deep", 0o640), ("empty", 0o600)]:
        put(root / name, rng.randbytes(100) if name != "empty" else b"").chmod(mode)
    put(root / "a" / "same as plain", (root / "plain").read_bytes())
    put(root / "group" / "m", rng.randbytes(5000))
    for name in ["first", "group/a", "group/z", "a/b/c/last"]:  # every position in the listing's order
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        os.link(root / "group" / "m", root / name)
    os.link(root / "a" / "same as plain", root / "linked copy of plain")  # a duplicate's second name
    os.link(root / "empty", root / "a" / "empty too")
    put(outside, b"one name here, one outside")
    os.link(outside, root / "named outside too")
    for name, target in [("to file", "plain"), ("to folder", "a"), ("dangling", "no such file"),
                         ("absolute", "/etc/hostname"), ("to link", "to file"), ("a/up", "../plain"),
                         ("self", "self"), ("odd target", "new\nline")]:
        os.symlink(target, root / name)
    (root / "locked" / "sub").mkdir(parents=True)
    put(root / "locked" / "inside", b"written before the folder is locked")
    (root / "sticky").mkdir(mode=0o1777)
    (root / "sticky").chmod(0o1777)
    os.mkfifo(root / "pipe")
    stamps = iter(range(1_000_000_007, 10**18, 86_400_123_456_789))
    for folder, subfolders, names in os.walk(root, topdown=False):
        for name in names + subfolders:
            os.utime(Path(folder) / name, ns=(0, next(stamps)), follow_symlinks=False)
    (root / "locked").chmod(0o555)
    os.utime(root, ns=(0, 1_234_567_890_123_456_789))


@pytest.mark.parametrize("batch_option", [[], ["--batch-size=1K"]], ids=["default", "1K"])
def test_roundtrip_keeps_modes_times_and_links(vesk_program, tmp_path, batch_option):
    source, target = tmp_path / "source", tmp_path / "target"
    metadata_tree(source, tmp_path / "outside")
    done = run(vesk_program, "roundtrip", *batch_option, source, target)
    output = done.stdout.decode()
    assert (done.returncode, done.stderr) == (0, b""), output
    entries, groups = lstat_snapshot(source)
    del entries["pipe"]  # not recreated, and said so
    assert lstat_snapshot(target) == (entries, groups)
    assert ["a/b/c/last", "first", "group/a", "group/m", "group/z"] in groups
    links = sum(stat.S_ISLNK(e["type"]) for e in entries.values())
    files = sum(stat.S_ISREG(e["type"]) for e in entries.values())
    folders = sum(stat.S_ISDIR(e["type"]) for e in entries.values())
    assert re.fullmatch(r"14 made +\d+\.\d{3} s  \(of 6 hard, 8 symbolic\)", summary_field(output, "links"))
    assert summary_field(output, "not packed") == "1 special files (devices, pipes, sockets)"
    assert output.endswith(f"  result      all {files} files, {folders} folders and {links} symbolic links came back "
                           f"identical (compared: {COMPARED})\n")


@pytest.fixture
def operand_tree(tmp_path: Path) -> Path:
    put(tmp_path / "src" / "sub" / "f", b"f")
    put(tmp_path / "full" / "keep me", b"precious")
    put(tmp_path / "file", b"a file")
    put(tmp_path / "one" / "x" / "1", b"1")
    put(tmp_path / "two" / "x" / "2", b"2")
    os.symlink("src/sub", tmp_path / "link to sub")
    os.symlink("src", tmp_path / "link to src")
    return tmp_path


OPERAND_MISTAKES = [  # operands (relative to the tree), what the message says
    (["missing", "dest"], "missing: not a folder: No such file or directory"),
    (["file", "dest"], "file: not a folder"),
    (["src", "full"], "full: exists and is not an empty folder"),
    (["src", "file"], "file: exists and is not an empty folder"),
    (["src", "src"], "src: exists and is not an empty folder"),
    (["one/x", "two/x", "dest"], "two/x: two sources are named x; DEST cannot hold both"),
    (["src", "src/out"], "src/out: lies inside the source src"),
    (["src", "src/sub/out"], "src/sub/out: lies inside the source src"),
    (["src", "src/./out"], "src/./out: lies inside the source src"),
    (["src", "src/sub/../out"], "src/sub/../out: lies inside the source src"),
    (["src", "src/new/../out"], "src/new/../out: lies inside the source src"),
    (["src", "src/sub/../../src/out/"], "src/sub/../../src/out/: lies inside the source src"),
    (["src", "link to sub/out"], "link to sub/out: lies inside the source src"),
    (["src", "link to sub/../out"], "link to sub/../out: lies inside the source src"),  # .. of the link's target
    (["link to src", "src/out"], "src/out: lies inside the source link to src"),
    (["one", "src/sub", "src/sub/new/deeper/dest"], "src/sub/new/deeper/dest: lies inside the source src/sub"),
]


@pytest.mark.parametrize("operands, message", OPERAND_MISTAKES, ids=[" ".join(m[0]) for m in OPERAND_MISTAKES])
def test_roundtrip_refuses_operand_mistakes(vesk_program, operand_tree, operands, message):
    before = lstat_snapshot(operand_tree)
    done = run(vesk_program, "roundtrip", *operands, cwd=operand_tree)
    assert (done.returncode, done.stdout) == (2, b"")
    assert done.stderr.decode() == f"vesk: roundtrip: {message} (try 'vesk roundtrip --help')\n"
    assert lstat_snapshot(operand_tree) == before


@pytest.mark.parametrize("destination", ["src-copy", "link to sub/../../elsewhere", "one/../dest", "-dash"])
def test_roundtrip_takes_a_destination_outside_its_source(vesk_program, operand_tree, destination):
    done = run(vesk_program, "roundtrip", "--", "src", destination, cwd=operand_tree)
    assert done.returncode == 0, done.stderr
    assert (operand_tree / destination / "sub" / "f").read_bytes() == b"f"
    assert not (operand_tree / "src" / "sub" / "elsewhere").exists()


def test_roundtrip_finds_duplicates_past_the_default_table_size(vesk_program, tmp_path):
    # A table of the library's default 65536 slots fills up before this many
    # distinct files, and a full table finds no more duplicates.
    distinct = 70_000
    source = tmp_path / "source"
    for folder in range(distinct // 1000):
        (source / f"{folder:02}").mkdir(parents=True)
        for i in range(1000):
            (source / f"{folder:02}" / f"{i:03}").write_bytes(b"%d" % (folder * 1000 + i))
    for i in range(distinct - 100, distinct):  # copies of the files offered last
        put(source / "zz copies" / f"{i}", b"%d" % i)
    done = run(vesk_program, "roundtrip", "-q", source, tmp_path / "target")
    output = done.stdout.decode()
    assert done.returncode == 0, output + done.stderr.decode()
    assert summary_field(output, "duplicates").startswith("100 files")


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


def test_roundtrip_lists_more_folders_than_it_may_hold_open(vesk_program, tmp_path):
    # Folders are held while they are listed, each opened again from its parent, never all at once.
    source = tmp_path / "source"
    for i in range(200):
        put(source / f"d{i}" / "e" / "f", bytes([i]))
    done = subprocess.run([str(vesk_program), "roundtrip", "-q", str(source), str(tmp_path / "target")],
                          preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48)),
                          capture_output=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, b""), done.stdout.decode()
    assert "all 200 files, 401 folders and 0 symbolic links came back identical" in done.stdout.decode()


def test_roundtrip_writes_the_rest_of_a_batch_when_some_files_cannot_be_created(vesk_program, tmp_path):
    # The deep file lies 4094 bytes below SRC, which the run reaches one name
    # at a time, but DEST's folders are reached as one path from DEST's held
    # folder, which the system's limit on a path's length then cuts: its
    # folders and the file cannot be made. Its batch of 21 files goes to the
    # thread pool, which reports only the first failure.
    source = tmp_path / "src"
    names, room = [], 4094 - len("/deep file")
    while room > 1:
        names.append("d" * min(200, room - 1))
        room -= len(names[-1]) + 1
    folder = os.open(source.parent, os.O_RDONLY | os.O_DIRECTORY)
    for name in ["src", *names]:  # from a folder held, as no path this long can be opened whole
        os.makedirs(source, exist_ok=True) if name == "src" else os.mkdir(name, dir_fd=folder)
        below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
        os.close(folder)
        folder = below
    written = os.open("deep file", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=folder)
    os.write(written, b"too deep for DEST")
    os.close(written)
    os.close(folder)
    deep = source.joinpath(*names) / "deep file"
    fine = [put(source / "fine" / f"{i:02}", bytes([i]) * 1000) for i in range(20)]
    target = tmp_path / ("t" * 250) / "dest"
    done = run(vesk_program, "roundtrip", source, target)
    assert done.returncode == 1
    errors = done.stderr.decode()
    assert f"vesk: roundtrip: {target / deep.relative_to(source)}: cannot be created\n" in errors
    assert "the folder was not created" in errors
    assert all((target / f.relative_to(source)).read_bytes() == f.read_bytes() for f in fine)
    assert "20 of 21 files came back identical" in done.stdout.decode()


def test_progress_is_drawn_on_a_terminal_only(vesk_program, tmp_path):
    for i in range(50):
        put(tmp_path / "source" / f"{i}", bytes(100_000))
    code, drawn = stderr_on_a_terminal(str(vesk_program), "roundtrip", str(tmp_path / "source"), str(tmp_path / "tty"))
    assert code == 0
    assert b"\r\x1b[Kcopy " in drawn and drawn.endswith(b"\r\x1b[K")
    for quiet in ("-q", "--quiet"):
        assert stderr_on_a_terminal(str(vesk_program), "roundtrip", quiet, str(tmp_path / "source"),
                                    str(tmp_path / quiet)) == (0, b"")
    piped = run(vesk_program, "roundtrip", tmp_path / "source", tmp_path / "piped")
    assert (piped.returncode, piped.stderr) == (0, b"")


def test_the_readme_states_the_limits_that_roundtrip_help_prints(vesk_program):
    """The help prints its figures from the constants the run uses; the README's must match."""
    help_text = " ".join(run(vesk_program, "roundtrip", "--help").stdout.decode().split())
    readme = " ".join((ROOT / "README.md").read_text(encoding="utf-8").split())
    budget = re.search(r"at most (\d+) batch sizes \(at most (\d+) MiB", help_text)
    own = re.search(r"larger than (\d+) batch sizes or (\d+) MiB", help_text)
    default = re.search(r"\(default (\d+)M\)", help_text)
    assert budget and own and default, help_text
    assert f"budget of {budget[1]} batch sizes (at most {budget[2]} MiB" in readme
    assert f"than {own[1]} batch sizes or {own[2]} MiB" in readme
    assert f"({default[1]} MiB unless `--batch-size=BYTES`" in readme
