#!/usr/bin/env python3
"""`vesk dups` beside `jdupes -r -q`, run after run in one process.

Two trees:
  pe      a few hundred of the PE images that Wine and MinGW-w64 install, copied
          into a temporary folder, and one of its folders copied again
  system  /usr/share and /usr/lib together, as they are

Each round runs every program once, in an order that turns with the round, so
that a slow spell of a busy machine falls on all of them. Printed per program:
the median wall time, the median CPU time (user + system), the largest peak
resident memory, and the ratios of wall time and memory to jdupes. In each
round a program is timed in one run and runs again under GNU time
(/usr/bin/time) for its peak memory; the peak of /bin/true, measured the same
way, is printed as the floor. Before the timed rounds each program runs once
to warm the cache, and the groups of `vesk dups --json` and of jdupes are
compared, file by file (device and inode, so that two names of one file count
once): the figures only mean something when both found the same.

    python3 bench/dups_vs_jdupes.py [--vesk PATH] [--also PATH...] [--rounds N] [--trees pe,system]

--also times further vesk builds beside (an older one, say), without comparing
their output.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, FrozenSet, List, Sequence, Set, Tuple

from pe_tree import make_pe_tree

ROOT = Path(__file__).resolve().parents[1]
SYSTEM_FOLDERS = [Path("/usr/share"), Path("/usr/lib")]
TIME = "/usr/bin/time"  # GNU time, for the peak resident memory of the program itself

Identity = Tuple[int, int]
Groups = Set[FrozenSet[Identity]]


def pe_tree(root: Path, images: int = 300, copied: int = 100) -> List[Path]:
    make_pe_tree(root, images, copied)
    return [root]


def regular_files(operands: List[Path]) -> Tuple[int, int]:
    """How many regular files the operands hold, and their bytes (links not followed)."""
    files = size = 0
    for operand in operands:
        for folder, _, names in os.walk(operand):
            for name in names:
                info = os.lstat(os.path.join(folder, name))
                if stat.S_ISREG(info.st_mode):
                    files, size = files + 1, size + info.st_size
    return files, size


def identity(path: str) -> Identity:
    info = os.lstat(path)
    return info.st_dev, info.st_ino


def as_groups(names: Sequence[Sequence[str]]) -> Groups:
    groups = {frozenset(map(identity, group)) for group in names}
    return {group for group in groups if len(group) > 1}


def vesk_groups(program: Path, operands: List[Path]) -> Groups:
    done = subprocess.run([str(program), "dups", "-q", "--json", *map(str, operands)], capture_output=True)
    if done.returncode != 0:
        sys.exit(f"vesk dups failed ({done.returncode}): {done.stderr.decode(errors='replace')[:2000]}")
    document = json.loads(done.stdout)
    return as_groups([group["files"] for group in document["groups"]])


def jdupes_groups(operands: List[Path]) -> Groups:
    done = subprocess.run(["jdupes", "-r", "-q", *map(str, operands)], capture_output=True)
    if done.returncode != 0:
        sys.exit(f"jdupes failed ({done.returncode}): {done.stderr.decode(errors='replace')[:2000]}")
    blocks = done.stdout.decode(errors="surrogateescape").split("\n\n")
    return as_groups([block.splitlines() for block in blocks if block.strip()])


def check(command: List[str], code: int) -> None:
    if code != 0:
        sys.exit(f"{' '.join(command)} exited with {code}")


def wall_and_cpu(command: List[str]) -> Tuple[float, float]:
    """Wall seconds and CPU seconds (user + system) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    check(command, child.returncode)
    return wall, usage.ru_utime + usage.ru_stime


def peak_memory(command: List[str], scratch: Path) -> int:
    """Peak resident bytes of one run, from GNU time.

    A child of this Python starts with Python's peak resident memory as its own
    (Linux keeps it across exec), so wait4's ru_maxrss of a child shows Python's
    peak whenever the program's is smaller. GNU time forks the program from a
    small process instead. It adds 2 to 3 ms of its own to a run, a tenth of
    vesk dups on the pe tree, so the times come from runs without it."""
    report = scratch / "peak"
    done = subprocess.run([TIME, "-f", "%M", "-o", str(report), *command],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(command, done.returncode)
    kibibytes = int(report.read_text().split()[-1])
    report.unlink()
    return kibibytes * 1024


def measure(command: List[str], scratch: Path) -> Tuple[float, float, int]:
    """Wall seconds, CPU seconds and peak resident bytes: two runs, one timed."""
    return (*wall_and_cpu(command), peak_memory(command, scratch))


def compare(name: str, operands: List[Path], programs: Dict[str, List[str]], rounds: int,
            scratch: Path) -> None:
    figures: Dict[str, List[Tuple[float, float, int]]] = {label: [] for label in programs}
    for command in programs.values():
        measure(command, scratch)  # warm the cache
    labels = list(programs)
    for round_index in range(rounds):
        turn = round_index % len(labels)
        for label in labels[turn:] + labels[:turn]:
            figures[label].append(measure(programs[label], scratch))
    floor = measure(["/bin/true"], scratch)[2]
    print(f"\n{name}: {' '.join(map(str, operands))} (median of {rounds} alternating rounds; "
          f"/bin/true's peak memory, measured the same way: {floor / 2**20:.1f}MiB)")
    print(f"  {'program':<28} {'wall':>9} {'cpu':>9} {'peak memory':>12} {'wall/jdupes':>12} {'memory/jdupes':>14}")
    reference = figures["jdupes -r -q"]
    ref_wall = statistics.median(f[0] for f in reference)
    ref_memory = max(f[2] for f in reference)
    for label, runs in figures.items():
        wall = statistics.median(f[0] for f in runs)
        cpu = statistics.median(f[1] for f in runs)
        memory = max(f[2] for f in runs)
        print(f"  {label:<28} {wall * 1e3:7.1f}ms {cpu * 1e3:7.1f}ms {memory / 2**20:9.1f}MiB "
              f"{wall / ref_wall:11.2f}x {memory / ref_memory:13.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vesk", type=Path, default=ROOT / "build" / "native" / "bin" / "vesk")
    parser.add_argument("--also", type=Path, action="append", default=[], help="another vesk build to time")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--trees", default="pe,system")
    options = parser.parse_args()
    if shutil.which("jdupes") is None:
        sys.exit("jdupes is not installed (apt-get install jdupes)")
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (apt-get install time)")
    with tempfile.TemporaryDirectory(prefix="vesk-dups-bench.") as scratch:
        # the pe tree gets a folder of its own: measure() writes beside it
        trees = {"pe": lambda: pe_tree(Path(scratch) / "pe"), "system": lambda: SYSTEM_FOLDERS}
        for name in options.trees.split(","):
            operands = trees[name]()
            mine, theirs = vesk_groups(options.vesk, operands), jdupes_groups(operands)
            files = sum(len(group) for group in theirs)
            in_tree, size = regular_files(operands)
            verdict = "same groups" if mine == theirs else "DIFFERENT GROUPS"
            print(f"\n{name}: {in_tree:,} files, {size / 1e6:,.1f} MB; {len(theirs)} groups of {files} files; "
                  f"vesk dups and jdupes: {verdict}")
            if mine != theirs:
                print(f"  only vesk: {len(mine - theirs)}, only jdupes: {len(theirs - mine)}")
            programs = {"vesk dups": [str(options.vesk), "dups", "-q", *map(str, operands)],
                        "vesk dups --no-confirm": [str(options.vesk), "dups", "-q", "--no-confirm",
                                                   *map(str, operands)]}
            for other in options.also:
                programs[f"{other} dups"] = [str(other), "dups", *map(str, operands)]
            programs["jdupes -r -q"] = ["jdupes", "-r", "-q", *map(str, operands)]
            compare(name, operands, programs, options.rounds, Path(scratch))


if __name__ == "__main__":
    main()
