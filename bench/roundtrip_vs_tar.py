#!/usr/bin/env python3
"""`vesk roundtrip` beside `cp -a`, `tar -cf - | tar -xf -`, a floor and 7-Zip store, run after run.

Four trees, each made in a tmpfs (/dev/shm when it has room, else a tmpfs of our
own mounted for the run, which needs root):
  pe      300 of the PE images that Wine and MinGW-w64 install, spread over
          folders, and the first folder of 100 copied again: 400 files, 100 of
          them duplicates
  system  /usr/share, /usr/lib/gcc, /usr/lib/python3 and /usr/lib/llvm-14 as
          they are (links kept); an absent folder is left out and named
  small   200,000 files of 1 KiB of random bytes, 1,000 to a folder
  random  4 files of 256 MiB of random bytes

Every tool copies the tree into a fresh DEST in the same tmpfs, removed after:
  cp -a SRC DEST
  tar -C SRC -cf - . | tar -C DEST -xf -
  floor: cp -a --reflink=never SRC DEST, then cat of every file of DEST (into
      /dev/null): a copy and one read of what was written, the least a copy that
      is checked can do
  7zz a -mx0 ARCHIVE . (in SRC), then 7zz x -oDEST ARCHIVE, links stored as links
      and extracted unchecked (-snl -snh, -snld20), though 7-Zip puts an absolute
      link's target under DEST (only where Debian's `7zip` package is
      installed; skipped otherwise)
  vesk roundtrip -q SRC DEST (and each --also build the same way)

`--cpus` names the columns: `all` (every core this process may use) or a number N,
the first N of those cores, each tool then run under `taskset -c`. The default,
`all,2`, gives the two columns of the goals; where both are the same cores (a
machine of two cores) they are one column, and the run says so.

Each round runs every tool once in every column, in an order that turns with the
round, so that a slow spell of a busy machine falls on all of them. Printed per
tool and column: the median wall time, the median CPU time (user + system of all
its processes), the largest peak resident memory (of each process, as
/usr/bin/time reports it; for a pipeline or two steps, that of its largest
process), and `tar | tar`'s median time over the tool's; for each vesk also the
floor's time over its time, its CPU time over `tar | tar`'s, and the median of
the phase times that its summary prints. Before the timed rounds each tool runs
once, and what it made is counted (files, bytes, links, folders) against SRC: the
figures only mean something when all made the same. Every run must exit 0.

On the small tree each vesk (and `tar | tar`, for scale) also runs under
`strace -c -f` on all cores, outside the timed rounds, for its system calls per
file: on a copy of its first 20 folders (20,000 files), since under strace, which
stops every thread at every call, a run over all 200,000 takes minutes (the
calls per file came out the same: 43.1 on the copy, 43.06 on the whole tree). The phases of vesk are told apart by the stops that VESK_TEST_PAUSE makes
(before pack, restore and the compare of metadata): a run stopped there is
counted from that point on by attaching `strace -c -f -p`, and each phase is the
difference of two such counts. Packing, writing and comparing the bytes overlap
on threads of their own, so they are one phase here. Where strace is missing or
not permitted (ptrace refused), the counts are printed as skipped.

At the end the goals are printed, each figure beside its goal with MET or NOT
MET: `tar | tar` over vesk per tree and column; peak RSS at most 512 MiB and CPU
time at most twice `tar | tar`'s on the system tree; at most 25 system calls per
small file.

    python3 bench/roundtrip_vs_tar.py [--vesk PATH] [--also PATH...] [--rounds N]
                                      [--trees pe,system,small,random] [--cpus all,2]
                                      [--no-strace] [--keep-trees]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

from pe_tree import make_pe_tree

ROOT = Path(__file__).resolve().parents[1]
SYSTEM_FOLDERS = [Path("/usr/share"), Path("/usr/lib/gcc"), Path("/usr/lib/python3"), Path("/usr/lib/llvm-14")]
RANDOM_FILES, RANDOM_SIZE = 4, 256 << 20
SMALL_FILES, SMALL_SIZE, SMALL_PER_FOLDER = 200_000, 1024, 1000
STRACE_FOLDERS = 20  # of the small tree's, copied for the count of system calls
TAR_LABEL = "tar -cf - | tar -xf -"
FLOOR_LABEL = "floor (cp -a --reflink=never + cat)"
TIME = "/usr/bin/time"  # GNU time, for each process's peak resident memory

# The least `tar | tar` time over vesk's time, per tree, on all cores and on two.
RATIO_GOALS: Dict[str, Dict[str, float]] = {"pe": {"all": 1.5, "2": 1.0}, "system": {"all": 1.3, "2": 0.9},
                                            "small": {"all": 1.2, "2": 0.9}, "random": {"all": 0.8, "2": 0.8}}
PEAK_GOAL = ("system", 512 << 20)  # the largest peak resident memory, on that tree
CPU_GOAL = ("system", 2.0)  # vesk's CPU time over tar | tar's, at most, on that tree
SYSCALL_GOAL = ("small", 25.0)  # system calls per file, at most, on that tree
# VESK_TEST_PAUSE's stops, in the order the run meets them, and the phase each begins.
PAUSE_POINTS = [("pack", "folders; pack, write, compare of the bytes (overlapping); links"),
                ("restore", "restore of owners, modes and times"),
                ("verify", "compare of metadata, DEST released")]

# A step is a pipeline: its commands, each with the folder it runs in.
Command = Tuple[List[str], Optional[Path]]
Step = List[Command]


@dataclass
class Figures:
    wall: float
    cpu: float
    peak: int
    phases: Dict[str, float] = field(default_factory=dict)  # vesk's own phase times, from its summary


@dataclass
class Tool:
    label: str
    steps: Callable[[Path, Path, Path], List[Step]]  # (SRC, DEST, scratch) -> steps
    makes_dest: bool  # whether the tool wants DEST absent rather than empty
    is_vesk: bool = False


@dataclass
class Column:
    """A set of cores that every tool runs on, and the --cpus names it stands for."""
    cpus: List[int]
    names: List[str]
    allowed: int  # how many cores this process may use

    def label(self) -> str:
        spelt = " = ".join("all cores" if name == "all" else cores(int(name)) for name in self.names)
        return f"{spelt} ({len(self.cpus)})" if "all" in self.names else f"{spelt} ({cpu_list(self.cpus)})"

    def prefix(self) -> List[str]:
        return [] if len(self.cpus) == self.allowed else ["taskset", "-c", cpu_list(self.cpus)]


@dataclass
class Census:
    files: int = 0
    bytes: int = 0
    links: int = 0
    folders: int = 0

    def describe(self) -> str:
        return f"{self.files:,} files ({self.bytes / 1e6:,.1f} MB), {self.links:,} links, {self.folders:,} folders"


def cores(count: int) -> str:
    return f"{count} core" if count == 1 else f"{count} cores"


def cpu_list(cpus: List[int]) -> str:
    return ",".join(map(str, cpus))


def census(root: Path) -> Census:
    counted = Census()
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            info = os.lstat(os.path.join(folder, name))
            if stat.S_ISLNK(info.st_mode):
                counted.links += 1
            elif stat.S_ISDIR(info.st_mode):
                counted.folders += 1
            else:
                counted.files += 1
                counted.bytes += info.st_size
    return counted


def allocated_bytes(folders: List[Path]) -> int:
    """What the folders take on disk, near enough what they take in a tmpfs."""
    done = subprocess.run(["du", "-s", "-B1", "--total", *map(str, folders)], capture_output=True, text=True)
    return int(done.stdout.split()[-2]) if done.returncode == 0 else 0


# ---------------------------------------------------------------- the trees

def pe_tree(root: Path, images: int = 300, copied: int = 100) -> str:
    make_pe_tree(root, images, copied)
    return f"{images} installed PE images and a copy of the folder of the first {copied}"


def present_system_folders() -> Tuple[List[Path], List[Path]]:
    return ([folder for folder in SYSTEM_FOLDERS if folder.is_dir()],
            [folder for folder in SYSTEM_FOLDERS if not folder.is_dir()])


def system_tree(root: Path) -> str:
    present, absent = present_system_folders()
    if not present:
        sys.exit("none of " + ", ".join(map(str, SYSTEM_FOLDERS)) + " is present")
    for folder in present:
        target = root / folder.relative_to("/usr")
        target.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cp", "-a", str(folder), str(target)], check=True)
    note = " + ".join(map(str, present))
    if absent:
        note += " (absent, left out: " + ", ".join(map(str, absent)) + ")"
    return note


def small_tree(root: Path) -> str:
    for i in range(SMALL_FILES):
        folder = root / f"part{i // SMALL_PER_FOLDER:03}"
        if i % SMALL_PER_FOLDER == 0:
            folder.mkdir(parents=True)
        (folder / f"{i:06}.bin").write_bytes(os.urandom(SMALL_SIZE))  # random: no two alike
    return f"{SMALL_FILES:,} files of {SMALL_SIZE >> 10} KiB of random bytes, {SMALL_PER_FOLDER:,} to a folder"


def random_tree(root: Path) -> str:
    root.mkdir(parents=True, exist_ok=True)
    for i in range(RANDOM_FILES):
        with open(root / f"random-{i}.bin", "wb") as out:
            for _ in range(RANDOM_SIZE // (16 << 20)):
                out.write(os.urandom(16 << 20))
    return f"{RANDOM_FILES} x {RANDOM_SIZE >> 20} MiB of random bytes"


TREES: Dict[str, Callable[[Path], str]] = {"pe": pe_tree, "system": system_tree, "small": small_tree,
                                           "random": random_tree}


def expected_bytes(name: str) -> int:
    if name == "pe":
        return 400 << 20
    if name == "random":
        return RANDOM_FILES * RANDOM_SIZE
    if name == "small":  # a page for each file, and something for each inode
        return SMALL_FILES * (4096 + 1024)
    return allocated_bytes(present_system_folders()[0])


# ---------------------------------------------------------------- the scratch tmpfs

def is_tmpfs(path: Path) -> bool:
    done = subprocess.run(["stat", "-f", "-c", "%T", str(path)], capture_output=True, text=True)
    return done.stdout.strip() == "tmpfs"


def scratch_space(needed: int) -> Tuple[Path, bool]:
    """A fresh folder in a tmpfs with `needed` bytes free, and whether we mounted it."""
    shm = Path("/dev/shm")
    if shm.is_dir() and is_tmpfs(shm) and shutil.disk_usage(shm).free >= needed:
        return Path(tempfile.mkdtemp(prefix="vesk-roundtrip-bench.", dir=shm)), False
    mount_point = Path(tempfile.mkdtemp(prefix="vesk-roundtrip-bench."))
    size = f"{(needed >> 20) + 1}m"
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(mount_point)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        mount_point.rmdir()
        sys.exit(f"/dev/shm lacks {needed / 2**30:.1f} GiB and mounting a tmpfs failed "
                 f"(run as root): {done.stderr.strip()}")
    print(f"/dev/shm lacks {needed / 2**30:.1f} GiB: mounted a tmpfs of {size} at {mount_point}")
    return mount_point, True


# ---------------------------------------------------------------- the columns

def columns_for(text: str) -> List[Column]:
    """The --cpus columns; names that come to the same cores share one column."""
    allowed = sorted(os.sched_getaffinity(0))
    columns: List[Column] = []
    for name in text.split(","):
        if name == "all":
            cpus = allowed
        elif name.isdigit() and int(name) >= 1:
            if int(name) > len(allowed):
                print(f"--cpus {name}: this process may use only {cores(len(allowed))}, so {cores(int(name))} "
                      f"are all of them")
            cpus = allowed[:int(name)]
        else:
            raise ValueError(f"--cpus takes 'all' or a number of cores, not '{name}'")
        same = next((column for column in columns if column.cpus == cpus), None)
        if same is None:
            columns.append(Column(cpus, [name], len(allowed)))
        elif name not in same.names:
            same.names.append(name)
    for column in columns:
        if len(column.names) > 1:
            print(f"on this machine {' and '.join(column.label().split(' (')[0].split(' = '))} are the same "
                  f"{cores(len(column.cpus))}: one column, checked against the goals of each")
    return columns


# ---------------------------------------------------------------- running

PHASE_LINE = re.compile(r"^  (pack|folders|write|links|restore|compare)\s+\S+ \S+\s+([0-9.]+) s\b", re.MULTILINE)


def run_steps(steps: List[Step], scratch: Path, prefix: List[str]) -> Figures:
    """Runs the steps one after the other, the commands of each as a pipeline,
    each command after `prefix` (taskset and its cores, or nothing).

    Each command runs under /usr/bin/time, which forks it from a small process:
    a child of this Python would start with Python's peak resident memory as its
    own (Linux keeps it across exec), hiding the small peaks of cp and tar."""
    log = scratch / "run.log"
    cpu, peak = 0.0, 0
    with open(log, "wb") as output:
        start = time.perf_counter()
        for step in steps:
            children: List[subprocess.Popen[bytes]] = []
            peaks = [scratch / f"peak-{i}" for i in range(len(step))]
            for i, (command, folder) in enumerate(step):
                last = i == len(step) - 1
                children.append(subprocess.Popen(
                    [TIME, "-f", "%M", "-o", str(peaks[i]), *prefix, *command], cwd=folder,
                    stdin=children[-1].stdout if children else subprocess.DEVNULL,
                    stdout=output if last else subprocess.PIPE, stderr=output))
                if len(children) > 1 and children[-2].stdout is not None:
                    children[-2].stdout.close()  # the next command holds it now
            for child in children:
                _, status, usage = os.wait4(child.pid, 0)
                child.returncode = os.waitstatus_to_exitcode(status)
                cpu += usage.ru_utime + usage.ru_stime
            for child, (command, _), kibibytes in zip(children, step, peaks):
                if child.returncode != 0:
                    tail = log.read_bytes()[-3000:].decode(errors="replace")
                    sys.exit(f"{' '.join(command)} exited with {child.returncode}:\n{tail}")
                peak = max(peak, int(kibibytes.read_text().split()[-1]) * 1024)
                kibibytes.unlink()
        wall = time.perf_counter() - start
    phases = {name: float(seconds) for name, seconds in PHASE_LINE.findall(log.read_text(errors="replace"))}
    return Figures(wall, cpu, peak, phases)


def run_once(tool: Tool, source: Path, scratch: Path, column: Column) -> Tuple[Figures, Path]:
    """One run into a fresh DEST, which the caller removes."""
    dest = scratch / "dest"
    if not tool.makes_dest:
        dest.mkdir()
    return run_steps(tool.steps(source, dest, scratch), scratch, column.prefix()), dest


def remove_output(scratch: Path) -> None:
    for name in ("dest", "archive.7z"):
        path = scratch / name
        if path.is_dir():
            shutil.rmtree(path)
        elif path.exists():
            path.unlink()


def tools_to_run(vesk: Path, others: List[Path]) -> List[Tool]:
    tools = [Tool("cp -a", lambda s, d, _: [[(["cp", "-a", str(s), str(d)], None)]], True),
             Tool(TAR_LABEL, lambda s, d, _: [[(["tar", "-C", str(s), "-cf", "-", "."], None),
                                               (["tar", "-C", str(d), "-xf", "-"], None)]], False),
             Tool(FLOOR_LABEL, lambda s, d, _: [
                 [(["cp", "-a", "--reflink=never", str(s), str(d)], None)],
                 [(["sh", "-c", 'find "$1" -type f -exec cat -- {} + > /dev/null', "sh", str(d)], None)]], True)]
    seven = shutil.which("7zz") or shutil.which("7z")
    if seven is None:
        print("7-Zip is not installed (apt-get install -y 7zip): its column is left out")
    else:
        flags = ["-snl", "-snh", "-bso0", "-bsp0"]  # links as links, no progress
        # -snld20: extract every link, also those that point up out of their folder or
        # at another link, as /usr/share has them
        tools.append(Tool("7-Zip store (a -mx0 + x)", lambda s, d, scratch: [
            [([seven, "a", "-mx0", *flags, str(scratch / "archive.7z"), "."], s)],
            [([seven, "x", *flags, "-snld20", f"-o{d}", str(scratch / "archive.7z")], None)]], False))
    for index, program in enumerate([vesk, *others]):
        label = f"{program} roundtrip -q" if index else "vesk roundtrip -q"
        tools.append(Tool(label, lambda s, d, _, p=program: [[([str(p), "roundtrip", "-q", str(s), str(d)], None)]],
                          True, is_vesk=True))
    return tools


# ---------------------------------------------------------------- system calls

def strace_refusal() -> Optional[str]:
    """Why strace cannot count here, or None when it can."""
    if shutil.which("strace") is None:
        return "strace is not installed (apt-get install -y strace)"
    done = subprocess.run(["strace", "-c", "-f", "-o", os.devnull, "true"], capture_output=True, text=True)
    return None if done.returncode == 0 else f"strace is not permitted here: {done.stderr.strip()[:200]}"


def strace_counts(report: Path) -> Dict[str, int]:
    """The calls of each system call in a `strace -c` report."""
    counts: Dict[str, int] = {}
    rules = 0
    for line in report.read_text().splitlines():
        if line.startswith("------"):
            rules += 1
            continue
        words = line.split()
        if rules == 1 and len(words) >= 5:
            counts[words[-1]] = int(words[3])
    return counts


def counted_from_start(command: List[str], scratch: Path) -> Dict[str, int]:
    report = scratch / "strace.txt"
    done = subprocess.run(["strace", "-c", "-f", "-o", str(report), *command],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(command)} under strace exited with {done.returncode}: {done.stderr[-2000:]}")
    return strace_counts(report)


def counted_from_pause(command: List[str], point: str, scratch: Path) -> Optional[Dict[str, int]]:
    """Counts the run from VESK_TEST_PAUSE=point on: the run stops itself there,
    strace attaches to every thread, and the run goes on. None when attaching is refused."""
    report = scratch / "strace.txt"
    run = subprocess.Popen(command, env=dict(os.environ, VESK_TEST_PAUSE=point),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status = os.waitpid(run.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        sys.exit(f"{' '.join(command)} ended ({os.waitstatus_to_exitcode(status)}) before its stop at '{point}'")
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", str(report), "-p", str(run.pid)],
                              stderr=subprocess.PIPE, text=True)
    assert tracer.stderr is not None
    attached = tracer.stderr.readline()  # "strace: Process N attached ...", or why not
    os.kill(run.pid, signal.SIGCONT)
    _, status = os.waitpid(run.pid, 0)
    run.returncode = os.waitstatus_to_exitcode(status)
    tracer.wait(timeout=600)
    if "attached" not in attached:
        return None
    if run.returncode != 0:
        sys.exit(f"{' '.join(command)} under strace exited with {run.returncode}")
    return strace_counts(report)


def difference(later: Dict[str, int], earlier: Dict[str, int]) -> Dict[str, int]:
    """What `later` counted beyond `earlier`: the calls of the span between."""
    return {name: later.get(name, 0) - earlier.get(name, 0) for name in set(later) | set(earlier)}


def describe_calls(counts: Dict[str, int], files: int, most: int = 6) -> str:
    total = sum(counts.values())
    busiest = sorted(counts.items(), key=lambda item: -item[1])[:most]
    shown = ", ".join(f"{name} {calls / files:.2f}" for name, calls in busiest if calls / files >= 0.005)
    return f"{total / files:6.2f}" + (f"  ({shown})" if shown else "")


def count_system_calls(tree: Path, tools: List[Tool], scratch: Path, refusal: Optional[str]) -> Dict[str, float]:
    """Prints the system calls per file of `tar | tar` and of each vesk, and
    those of each phase of vesk, on a copy of the tree's first folders; returns
    each vesk's calls per file."""
    if refusal is not None:
        print(f"  system calls per file: skipped ({refusal})")
        return {}
    source = scratch / "strace-sample"
    source.mkdir()
    for folder in sorted(tree.iterdir())[:STRACE_FOLDERS]:
        subprocess.run(["cp", "-a", str(folder), str(source / folder.name)], check=True)
    files = census(source).files
    try:
        return count_sample_calls(source, tools, scratch, files)
    finally:
        shutil.rmtree(source)


def count_sample_calls(source: Path, tools: List[Tool], scratch: Path, files: int) -> Dict[str, float]:
    dest = scratch / "dest"
    dest.mkdir()
    tar = counted_from_start(["sh", "-c", 'tar -C "$1" -cf - . | tar -C "$2" -xf -', "sh", str(source), str(dest)],
                             scratch)
    remove_output(scratch)
    print(f"  system calls per file (strace -c -f on all cores, outside the rounds, over a copy of the first "
          f"{STRACE_FOLDERS} folders: {files:,} files):")
    print(f"    {TAR_LABEL}: {describe_calls(tar, files)}")
    per_file: Dict[str, float] = {}
    for tool in tools:
        if not tool.is_vesk:
            continue
        command = tool.steps(source, dest, scratch)[0][0][0]
        whole = counted_from_start(command, scratch)
        remove_output(scratch)
        per_file[tool.label] = sum(whole.values()) / files
        print(f"    {tool.label}: {describe_calls(whole, files)}")
        from_points: List[Dict[str, int]] = []
        for point, _ in PAUSE_POINTS:
            counted = counted_from_pause(command, point, scratch)
            remove_output(scratch)
            if counted is None:
                print("      per phase: skipped (strace may not attach to a running process here)")
                break
            from_points.append(counted)
        else:
            spans = [whole, *from_points, {}]
            names = ["listing (and the checks of DEST)", *(phase for _, phase in PAUSE_POINTS)]
            for name, begun, ended in zip(names, spans, spans[1:]):
                print(f"      {name + ':':<64} {describe_calls(difference(begun, ended), files)}")
            print("      (each phase the difference of two runs, so futex and the like may differ a little)")
    return per_file


# ---------------------------------------------------------------- comparing

@dataclass
class Outcome:
    """What one tree gave each vesk, per column, for the goals at the end."""
    ratio: Dict[Tuple[str, int], float] = field(default_factory=dict)  # (vesk, column) -> tar|tar / vesk
    cpu_ratio: Dict[Tuple[str, int], float] = field(default_factory=dict)  # vesk's CPU time / tar|tar's
    peak: Dict[Tuple[str, int], int] = field(default_factory=dict)
    calls_per_file: Dict[str, float] = field(default_factory=dict)


def verdict(figure: float, goal: float, at_least: bool) -> str:
    return "MET" if (figure >= goal if at_least else figure <= goal) else "NOT MET"


def compare(name: str, source: Path, tools: List[Tool], columns: List[Column], scratch: Path, rounds: int,
            strace_refused: Optional[str], count_calls: bool) -> Outcome:
    expected = census(source)
    for tool in tools:  # warm up, and see that every tool makes the same tree
        run_once(tool, source, scratch, columns[0])
        made = census(scratch / "dest")
        remove_output(scratch)
        if made != expected:
            print(f"  {tool.label} made A DIFFERENT TREE: {made.describe()}")
    contenders = [(tool, index) for index in range(len(columns)) for tool in tools]
    figures: Dict[Tuple[str, int], List[Figures]] = {(tool.label, index): [] for tool, index in contenders}
    for round_index in range(rounds):
        turn = round_index % len(contenders)
        for tool, index in contenders[turn:] + contenders[:turn]:
            figures[(tool.label, index)].append(run_once(tool, source, scratch, columns[index])[0])
            remove_output(scratch)

    def median(label: str, index: int, what: Callable[[Figures], float]) -> float:
        return statistics.median(what(f) for f in figures[(label, index)])

    width = max(len(tool.label) for tool in tools) + 2
    block = 44
    print(f"  median of {rounds} alternating rounds; peak RSS is the largest over the rounds "
          f"(of a pipeline or two steps: its largest process)")
    print(f"  {'':<{width}}" + "".join(f" {'--- ' + column.label() + ' ---':^{block}}" for column in columns))
    print(f"  {'tool':<{width}}" + f" {'wall':>8} {'cpu':>8} {'peak RSS':>11} {'tar|tar/tool':>13}" * len(columns))
    for tool in tools:
        row = f"  {tool.label:<{width}}"
        for index in range(len(columns)):
            reference = median(TAR_LABEL, index, lambda f: f.wall)
            wall = median(tool.label, index, lambda f: f.wall)
            cpu = median(tool.label, index, lambda f: f.cpu)
            peak = max(f.peak for f in figures[(tool.label, index)])
            row += f" {wall:7.3f}s {cpu:7.3f}s {peak / 2**20:8.1f}MiB {reference / wall:12.2f}x"
        print(row)
    outcome = Outcome()
    for tool in tools:
        if not tool.is_vesk:
            continue
        print(f"  {tool.label}:")
        for index, column in enumerate(columns):
            key = (tool.label, index)
            wall = median(tool.label, index, lambda f: f.wall)
            outcome.ratio[key] = median(TAR_LABEL, index, lambda f: f.wall) / wall
            outcome.cpu_ratio[key] = median(tool.label, index, lambda f: f.cpu) / median(TAR_LABEL, index,
                                                                                       lambda f: f.cpu)
            outcome.peak[key] = max(f.peak for f in figures[key])
            phases = ", ".join(f"{phase} {statistics.median(f.phases.get(phase, 0.0) for f in figures[key]):.3f}"
                               for phase in figures[key][0].phases)
            print(f"    {column.label()}: floor / vesk {median(FLOOR_LABEL, index, lambda f: f.wall) / wall:.2f}, "
                  f"CPU time / tar|tar's {outcome.cpu_ratio[key]:.2f}; its phases (s, median; pack, write and "
                  f"the compare of bytes overlap): {phases or 'not printed'}")
    if count_calls:
        outcome.calls_per_file = count_system_calls(source, tools, scratch, strace_refused)
    return outcome


def print_goals(outcomes: Dict[str, Outcome], tools: List[Tool], columns: List[Column]) -> None:
    """The goals table: each figure beside its goal, MET or NOT MET."""
    print("\ngoals (figures of this one run; on a busy machine they move from run to run)")
    width = max(26 if len(column.names) == 1 else 40 for column in columns)
    for tool in tools:
        if not tool.is_vesk:
            continue
        print(f"  {tool.label}: tar|tar / vesk")
        print(f"    {'tree':<8}" + "".join(f" {column.label():<{width}}" for column in columns))
        for name, outcome in outcomes.items():
            cells = []
            for index, column in enumerate(columns):
                ratio = outcome.ratio[(tool.label, index)]
                goals = [(n, RATIO_GOALS[name][n]) for n in column.names if n in RATIO_GOALS[name]]
                checks = [f">= {goal:.1f} {verdict(ratio, goal, True)}" for _, goal in goals]
                if len(goals) > 1:  # one column standing for several: each goal named by its column
                    checks = [f"{n}: {check}" for (n, _), check in zip(goals, checks)]
                cell = f"{ratio:.2f} " + "; ".join(checks)
                cells.append(f" {cell:<{width}}")
            print(f"    {name:<8}" + "".join(cells))
        for tree, goal, what, key_of in [(PEAK_GOAL[0], PEAK_GOAL[1], "peak RSS", "peak"),
                                          (CPU_GOAL[0], CPU_GOAL[1], "CPU time / tar|tar's", "cpu_ratio")]:
            if tree not in outcomes:
                continue
            for index, column in enumerate(columns):
                figure = getattr(outcomes[tree], key_of)[(tool.label, index)]
                shown, limit = ((f"{figure / 2**20:.0f} MiB", f"{goal >> 20} MiB") if key_of == "peak"
                                else (f"{figure:.2f}", f"{goal:.1f}"))
                print(f"    {tree}, {column.label()}: {what} {shown} <= {limit} {verdict(figure, goal, False)}")
        tree, most = SYSCALL_GOAL
        if tree in outcomes:
            calls = outcomes[tree].calls_per_file.get(tool.label)
            print(f"    {tree}: system calls per file " +
                  (f"{calls:.1f} <= {most:.0f} {verdict(calls, most, False)}" if calls is not None else "skipped (see the small tree above)"))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vesk", type=Path, default=ROOT / "build" / "native" / "bin" / "vesk")
    parser.add_argument("--also", type=Path, action="append", default=[], help="another vesk build to time")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--trees", default="pe,system,small,random")
    parser.add_argument("--cpus", default="all,2", help="the columns: 'all' or a number of cores, comma-separated")
    parser.add_argument("--no-strace", action="store_true", help="leave out the system calls per small file")
    parser.add_argument("--keep-trees", action="store_true", help="leave the trees made, and say where")
    options = parser.parse_args()
    names = options.trees.split(",")
    if unknown := [name for name in names if name not in TREES]:
        parser.error(f"unknown trees: {', '.join(unknown)} (known: {', '.join(TREES)})")
    if options.rounds < 1:
        parser.error("--rounds must be at least 1")
    for program in [options.vesk, *options.also]:
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not an executable vesk (build it: cmake --workflow --preset native)")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (apt-get install -y time)")
    try:
        columns = columns_for(options.cpus)
    except ValueError as error:
        parser.error(str(error))
    if any(column.prefix() for column in columns) and shutil.which("taskset") is None:
        sys.exit("taskset is missing (apt-get install -y util-linux)")
    strace_refused = None if options.no_strace else strace_refusal()
    present, absent = present_system_folders()
    if "system" in names and absent:
        print("absent, left out of the system tree: " + ", ".join(map(str, absent)))
    print("load average at the start: " + " ".join(f"{load:.1f}" for load in os.getloadavg()))
    # Room for every tree, and for the largest twice more (DEST, and 7-Zip's archive).
    sizes = [expected_bytes(name) for name in names]
    scratch, mounted = scratch_space(sum(sizes) + 2 * max(sizes) + (512 << 20))
    tools = tools_to_run(options.vesk, options.also)
    outcomes: Dict[str, Outcome] = {}
    try:
        for name in names:
            source = scratch / "trees" / name
            source.mkdir(parents=True)
            what = TREES[name](source)
            print(f"\n{name}: {what}\n  {census(source).describe()}, in {source}")
            outcomes[name] = compare(name, source, tools, columns, scratch, options.rounds, strace_refused,
                                     name == SYSCALL_GOAL[0] and not options.no_strace)
            if not options.keep_trees:
                shutil.rmtree(source)
        print_goals(outcomes, tools, columns)
        print("load average at the end: " + " ".join(f"{load:.1f}" for load in os.getloadavg()))
    finally:
        remove_output(scratch)
        if options.keep_trees:
            print(f"\nthe trees are kept in {scratch / 'trees'}" + (" (a tmpfs of our own: umount it after)"
                                                                   if mounted else ""))
        else:
            shutil.rmtree(scratch, ignore_errors=True)
            if mounted:
                subprocess.run(["umount", str(scratch)], check=False)
                scratch.rmdir()


if __name__ == "__main__":
    main()
