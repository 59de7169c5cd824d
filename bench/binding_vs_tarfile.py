#!/usr/bin/env python3
"""The binding's pack and extract beside tarfile's, on the same tree, in one run.

The tree (--tree, default /usr/lib/python3: files, folders and symbolic links)
is packed by each into an archive file and extracted from it into a fresh
folder, every job in a process of its own:

  vesk     walk(tree) packed by vesk_native.pack, each batch's records and
           payload appended to the archive with their lengths (the README's
           container); extract from batches read back one at a time
  tarfile  tarfile.open(mode "w", PAX format: stored, no compression) and
           add(tree); extractall
Both extract with the "fully_trusted" filter (a system tree holds absolute links,
which "data" refuses), tarfile's own where it has filters.

Each round runs the four jobs, in an order that turns with the round; printed
per job: the median time, the rate over the tree's file bytes, and the largest
peak resident memory (VmHWM) beside the interpreter's after the imports. What
each extraction made is counted (files, folders, links, bytes) against the tree
first: the figures only mean something when both made the same.

    python3 bench/binding_vs_tarfile.py [--tree DIR] [--rounds N] [--library PATH] [--work DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path
from typing import BinaryIO, Dict, Iterator, List, Tuple

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import vesk_native  # noqa: E402
from binding_memory import peak_mib  # noqa: E402

MIB = 1 << 20
MOST = 1 << 30  # no batch of this run is larger


def exactly(archive: BinaryIO, size: int) -> bytes:
    data = archive.read(size)
    if len(data) != size:
        raise ValueError("the archive is cut short")
    return data


def batches(path: str) -> Iterator[vesk_native.PackedBatch]:
    with open(path, "rb") as archive:
        while header := archive.read(16):
            header += exactly(archive, 16 - len(header))
            sizes = int.from_bytes(header[:8], "little"), int.from_bytes(header[8:], "little")
            if max(sizes) > MOST:
                raise ValueError(f"a batch of {sizes} bytes")
            yield vesk_native.PackedBatch.from_bytes(exactly(archive, sizes[0]), exactly(archive, sizes[1]))


def store(archive: BinaryIO, batch: vesk_native.PackedBatch) -> None:
    records, payload = batch.to_bytes(), batch.data
    archive.write(len(records).to_bytes(8, "little") + len(payload).to_bytes(8, "little"))
    archive.write(records)
    archive.write(payload)


def job(name: str, tree: str, archive: str, target: str, library: str) -> Dict[str, float]:
    lib = vesk_native.load(library) if name.startswith("vesk") else None
    start_peak = peak_mib()
    started = time.perf_counter()
    if name == "vesk pack":
        with open(archive, "wb") as out:
            for batch in vesk_native.pack(vesk_native.walk(tree, name="t"), library=lib):
                store(out, batch)
                del batch
    elif name == "vesk extract":
        report = vesk_native.extract(batches(archive), into=target, filter="fully_trusted", library=lib)
        assert report.ok, report.failures[:3]
    elif name == "tarfile pack":
        with tarfile.open(archive, "w", format=tarfile.PAX_FORMAT) as tar:
            tar.add(tree, arcname="t")
    elif name == "tarfile extract":
        with tarfile.open(archive) as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(target, filter="fully_trusted")
            else:
                tar.extractall(target)
    return {"seconds": time.perf_counter() - started, "start_mib": start_peak, "peak_mib": peak_mib()}


def run_job(name: str, tree: Path, work: Path, library: str) -> Dict[str, float]:
    tool = name.split()[0]
    archive, target = work / f"{tool}.archive", work / f"{tool}-out"
    if name.endswith("extract"):
        shutil.rmtree(target, ignore_errors=True)
    command = [sys.executable, __file__, "--job", name, "--tree", str(tree), "--archive", str(archive),
               "--target", str(target), "--library", library]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{name} failed:\n{done.stderr}")
    result: Dict[str, float] = json.loads(done.stdout)
    return result


def counted(root: Path) -> Tuple[int, int, int, int]:
    """Files, folders, symbolic links and file bytes under `root`, links not followed."""
    files = folders = links = size = 0
    for folder, names, leaves in os.walk(root):
        for name in names + leaves:
            path = Path(folder) / name
            if path.is_symlink():
                links += 1
            elif path.is_dir():
                folders += 1
            elif path.is_file():
                files += 1
                size += path.stat().st_size
    return files, folders, links, size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree", default="/usr/lib/python3")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--library", default=str(Path(__file__).resolve().parents[1] / "build" / "native" / "bin"))
    parser.add_argument("--work", default=None, help="folder for the archives and copies (default: a temporary one)")
    parser.add_argument("--job")
    parser.add_argument("--archive")
    parser.add_argument("--target")
    arguments = parser.parse_args()
    if arguments.job:
        print(json.dumps(job(arguments.job, arguments.tree, arguments.archive, arguments.target, arguments.library)))
        return

    tree = Path(arguments.tree)
    work = Path(tempfile.mkdtemp(prefix="vesk-vs-tarfile-", dir=arguments.work))
    names = ["vesk pack", "vesk extract", "tarfile pack", "tarfile extract"]
    try:
        files, folders, links, size = counted(tree)
        print(f"vesk_native {vesk_native.__version__}, Python {sys.version.split()[0]}, tree {tree}: {files} files, "
              f"{folders} folders, {links} links, {size / MIB:.0f} MiB; data in {work}")
        results: Dict[str, List[Dict[str, float]]] = {n: [] for n in names}
        for number in range(arguments.rounds):
            order = [("vesk", "tarfile"), ("tarfile", "vesk")][number % 2]
            for tool in order:
                for step in ("pack", "extract"):
                    results[f"{tool} {step}"].append(run_job(f"{tool} {step}", tree, work, arguments.library))
            if number == 0:
                for tool in ("vesk", "tarfile"):
                    made = counted(work / f"{tool}-out" / "t")
                    same = "the same as the tree" if made == (files, folders, links, size) else f"NOT the tree: {made}"
                    print(f"  {tool} made {same}")
        for step in ("pack", "extract"):
            print(f"  {step:<8} {'time':>8} {'rate':>10} {'peak':>9} {'imports':>8}")
            for tool in ("vesk", "tarfile"):
                runs = results[f"{tool} {step}"]
                seconds = statistics.median(r["seconds"] for r in runs)
                print(f"  {tool:<8} {seconds:7.2f}s {size / 1e6 / seconds:6.0f} MB/s {max(r['peak_mib'] for r in runs):5.0f} MiB "
                      f"{max(r['start_mib'] for r in runs):5.0f} MiB")
            vesk = statistics.median(r["seconds"] for r in results[f"vesk {step}"])
            tar = statistics.median(r["seconds"] for r in results[f"tarfile {step}"])
            print(f"  {step}: tarfile's time over vesk's {tar / vesk:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
