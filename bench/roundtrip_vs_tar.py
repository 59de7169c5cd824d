#!/usr/bin/env python3
"""`vesk roundtrip` beside `cp -a`, `tar -cf - | tar -xf -` and 7-Zip store, run after run.

Three trees, each made in a tmpfs (/dev/shm when it has room, else a tmpfs of our
own mounted for the run, which needs root):
  pe      300 of the PE images that Wine and MinGW-w64 install, spread over
          folders, and the first folder of 100 copied again: 400 files, 100 of
          them duplicates
  system  /usr/share, /usr/lib/gcc, /usr/lib/python3 and /usr/lib/llvm-14 as
          they are (links kept); an absent folder is left out and named
  random  4 files of 256 MiB of random bytes

Every tool copies the tree into a fresh DEST in the same tmpfs, removed after:
  cp -a SRC DEST
  tar -C SRC -cf - . | tar -C DEST -xf -
  7zz a -mx0 ARCHIVE . (in SRC), then 7zz x -oDEST ARCHIVE, links stored as links
      and extracted unchecked (-snl -snh, -snld20), though 7-Zip puts an absolute
      link's target under DEST (only where Debian's `7zip` package is
      installed; skipped otherwise)
  vesk roundtrip -q SRC DEST (and each --also build the same way)

Each round runs every tool once, in an order that turns with the round, so that a
slow spell of a busy machine falls on all of them. Printed per tool: the median
wall time, the median CPU time (user + system of all its processes), the largest
peak resident memory (of each process, as /usr/bin/time reports it; for a
pipeline or two steps, that of its largest process), and `tar | tar`'s median
time over the tool's; then, for each vesk, the goals: that ratio at least 1.0 on
the pe and system trees and 0.8 on the random files, and a peak of 512 MiB at
most on the system tree. Before the timed rounds each tool runs once, and what
it made is counted (files, bytes, links, folders) against SRC: the figures only
mean something when all made the same. Every run must exit 0.

    python3 bench/roundtrip_vs_tar.py [--vesk PATH] [--also PATH...] [--rounds N]
                                      [--trees pe,system,random] [--keep-trees]
"""

from __future__ import annotations

import argparse
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Tuple

from pe_tree import make_pe_tree

ROOT = Path(__file__).resolve().parents[1]
SYSTEM_FOLDERS = [Path("/usr/share"), Path("/usr/lib/gcc"), Path("/usr/lib/python3"), Path("/usr/lib/llvm-14")]
RANDOM_FILES, RANDOM_SIZE = 4, 256 << 20
TAR_LABEL = "tar -cf - | tar -xf -"
TIME = "/usr/bin/time"  # GNU time, for each process's peak resident memory

# Goals for vesk roundtrip: the least `tar | tar` time over its time, and the
# largest peak resident memory where there is one.
GOALS: Dict[str, Tuple[float, Optional[int]]] = {"pe": (1.0, None), "system": (1.0, 512 << 20),
                                                 "random": (0.8, None)}

# A step is a pipeline: its commands, each with the folder it runs in.
Command = Tuple[List[str], Optional[Path]]
Step = List[Command]


@dataclass
class Figures:
    wall: float
    cpu: float
    peak: int


@dataclass
class Tool:
    label: str
    steps: Callable[[Path, Path, Path], List[Step]]  # (SRC, DEST, scratch) -> steps
    makes_dest: bool  # whether the tool wants DEST absent rather than empty


@dataclass
class Census:
    files: int = 0
    bytes: int = 0
    links: int = 0
    folders: int = 0

    def describe(self) -> str:
        return f"{self.files:,} files ({self.bytes / 1e6:,.1f} MB), {self.links:,} links, {self.folders:,} folders"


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


def random_tree(root: Path) -> str:
    root.mkdir(parents=True, exist_ok=True)
    for i in range(RANDOM_FILES):
        with open(root / f"random-{i}.bin", "wb") as out:
            for _ in range(RANDOM_SIZE // (16 << 20)):
                out.write(os.urandom(16 << 20))
    return f"{RANDOM_FILES} x {RANDOM_SIZE >> 20} MiB of random bytes"


TREES: Dict[str, Callable[[Path], str]] = {"pe": pe_tree, "system": system_tree, "random": random_tree}


def expected_bytes(name: str) -> int:
    if name == "pe":
        return 400 << 20
    if name == "random":
        return RANDOM_FILES * RANDOM_SIZE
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


# ---------------------------------------------------------------- running

def run_steps(steps: List[Step], scratch: Path) -> Figures:
    """Runs the steps one after the other, the commands of each as a pipeline.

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
                    [TIME, "-f", "%M", "-o", str(peaks[i]), *command], cwd=folder,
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
    return Figures(wall, cpu, peak)


def run_once(tool: Tool, source: Path, scratch: Path) -> Tuple[Figures, Path]:
    """One run into a fresh DEST, which the caller removes."""
    dest = scratch / "dest"
    if not tool.makes_dest:
        dest.mkdir()
    return run_steps(tool.steps(source, dest, scratch), scratch), dest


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
                                               (["tar", "-C", str(d), "-xf", "-"], None)]], False)]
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
                          True))
    return tools


def compare(name: str, source: Path, tools: List[Tool], scratch: Path, rounds: int) -> None:
    expected = census(source)
    for tool in tools:  # warm up, and see that every tool makes the same tree
        run_once(tool, source, scratch)
        made = census(scratch / "dest")
        remove_output(scratch)
        if made != expected:
            print(f"  {tool.label} made A DIFFERENT TREE: {made.describe()}")
    figures: Dict[str, List[Figures]] = {tool.label: [] for tool in tools}
    for round_index in range(rounds):
        turn = round_index % len(tools)
        for tool in tools[turn:] + tools[:turn]:
            figures[tool.label].append(run_once(tool, source, scratch)[0])
            remove_output(scratch)
    reference = statistics.median(f.wall for f in figures[TAR_LABEL])
    width = max(len(label) for label in figures) + 2
    print(f"  median of {rounds} alternating rounds; peak RSS is the largest over the rounds "
          f"(of a pipeline or two steps: its largest process)")
    print(f"  {'tool':<{width}} {'wall':>9} {'cpu':>9} {'peak RSS':>12} {'tar|tar / tool':>15}")
    for label, runs in figures.items():
        wall = statistics.median(f.wall for f in runs)
        cpu = statistics.median(f.cpu for f in runs)
        peak = max(f.peak for f in runs)
        print(f"  {label:<{width}} {wall:8.3f}s {cpu:8.3f}s {peak / 2**20:9.1f}MiB {reference / wall:14.2f}x")
    least_ratio, largest_peak = GOALS[name]
    for label, runs in figures.items():
        if "roundtrip" not in label:
            continue
        ratio = reference / statistics.median(f.wall for f in runs)
        verdict = f"  goal for {label}: tar|tar / vesk >= {least_ratio:.2f}: {ratio:.2f} " \
                  f"{'met' if ratio >= least_ratio else 'NOT MET'}"
        if largest_peak is not None:
            peak = max(f.peak for f in runs)
            verdict += f"; peak RSS <= {largest_peak >> 20} MiB: {peak / 2**20:.0f} MiB " \
                       f"{'met' if peak <= largest_peak else 'NOT MET'}"
        print(verdict)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vesk", type=Path, default=ROOT / "build" / "native" / "bin" / "vesk")
    parser.add_argument("--also", type=Path, action="append", default=[], help="another vesk build to time")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--trees", default="pe,system,random")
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
    present, absent = present_system_folders()
    if "system" in names and absent:
        print("absent, left out of the system tree: " + ", ".join(map(str, absent)))
    # Room for every tree, and for the largest twice more (DEST, and 7-Zip's archive).
    sizes = [expected_bytes(name) for name in names]
    scratch, mounted = scratch_space(sum(sizes) + 2 * max(sizes) + (512 << 20))
    tools = tools_to_run(options.vesk, options.also)
    try:
        for name in names:
            source = scratch / "trees" / name
            source.mkdir(parents=True)
            what = TREES[name](source)
            print(f"\n{name}: {what}\n  {census(source).describe()}, in {source}")
            compare(name, source, tools, scratch, options.rounds)
            if not options.keep_trees:
                shutil.rmtree(source)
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
