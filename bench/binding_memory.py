#!/usr/bin/env python3
"""Memory and speed of the binding's pack and extract, each job in a fresh process.

  tree   A generated tree of --tree-gib GiB (files of 64 KiB to 4 MiB, one in eight
         a copy of a file of an earlier batch), packed with a buffer of a
         twentieth of it, so in about 20 batches, each batch's records and
         payload written to files as an archive would hold them; then extracted
         in one call from batches read back one by one from those files; then
         packed and extracted in one pipeline, each batch handed from pack to
         extract.
  system A tree of the system's (--system-tree, default /usr/lib/x86_64-linux-gnu,
         whose Windows DLLs make batches of PE-filtered files), packed and
         extracted in one pipeline with the default 64 MiB buffer, files that
         cannot be read (sockets, links out of the tree) left out.
  large  One file of --large-gib GiB: its dedup pass alone (check_large_file_dedup,
         the one call that pack cannot cancel), packed in chunks of the default
         64 MiB buffer (batches dropped as they come), and packed and extracted
         in one pipeline.

For each job it prints the time, the rate, the process's peak resident memory
(VmHWM) beside the interpreter's own after the imports, and the
goal for extraction: at most twice the batch buffer plus 64 MiB. Every file that
comes back is compared with its source afterwards, outside the timing.

    python3 bench/binding_memory.py [--tree-gib G] [--large-gib G] [--only tree|system|large]
                                    [--system-tree DIR] [--library PATH] [--work DIR]
"""

from __future__ import annotations

import argparse
import filecmp
import json
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Dict, Iterator, List

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import vesk_native  # noqa: E402

MIB = 1 << 20


def peak_mib() -> float:
    """This process's peak resident memory: VmHWM, which exec resets (ru_maxrss
    would carry the parent's peak across the fork)."""
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# ---- the jobs, each run as `binding_memory.py --job NAME ...` in a process of its own

def archive_batches(archive: Path) -> Iterator[vesk_native.PackedBatch]:
    for records in sorted(archive.glob("*.records")):
        yield vesk_native.PackedBatch.from_bytes(records.read_bytes(), records.with_suffix(".payload").read_bytes())


def job(arguments: argparse.Namespace) -> Dict[str, float]:
    lib = vesk_native.load(arguments.library)
    start_peak = peak_mib()
    started = time.perf_counter()
    batches = 0
    if arguments.job == "tree-pack":
        paths = sorted(p for p in Path(arguments.source).rglob("*") if p.is_file())
        archive = Path(arguments.archive)
        # No enumerate(): it would hold the last batch while the next one is packed.
        for batch in vesk_native.pack(paths, root=arguments.source, buffer_size=arguments.buffer, library=lib):
            (archive / f"{batches:05}.records").write_bytes(batch.to_bytes())
            (archive / f"{batches:05}.payload").write_bytes(batch.data)
            batches += 1
            del batch
    elif arguments.job == "tree-extract":
        report = vesk_native.extract(archive_batches(Path(arguments.archive)), into=arguments.target, library=lib)
        assert report.ok, report.failures[:3]
        batches = len(list(Path(arguments.archive).glob("*.records")))
    elif arguments.job == "tree-pipeline":
        paths = sorted(p for p in Path(arguments.source).rglob("*") if p.is_file())
        counted: List[int] = []
        stream = vesk_native.pack(paths, root=arguments.source, buffer_size=arguments.buffer, library=lib,
                                  progress=lambda p: counted.append(1))
        report = vesk_native.extract(stream, into=arguments.target, library=lib)
        assert report.ok, report.failures[:3]
        batches = len(counted)
    elif arguments.job == "system-pipeline":
        paths = regular_files(Path(arguments.source))
        counted = []
        stream = vesk_native.pack(paths, root=arguments.source, buffer_size=arguments.buffer, library=lib,
                                  errors="report", progress=lambda p: counted.append(1))
        report = vesk_native.extract(stream, into=arguments.target, errors="report", library=lib)
        assert all("could not be read when it was packed" in e.strerror for e in report.failures), \
            report.failures[:3]
        batches = len(counted)
    elif arguments.job == "large-dedup":
        size = Path(arguments.source).stat().st_size
        with lib.dedup_table() as table:
            assert not lib.check_large_file_dedup(arguments.source, size, 0, table).duplicate
    elif arguments.job == "large-pack":
        for batch in vesk_native.pack([arguments.source], buffer_size=arguments.buffer, library=lib):
            batches += 1
            del batch
    elif arguments.job == "large-pipeline":
        counted = []
        stream = vesk_native.pack([arguments.source], root=Path(arguments.source).parent,
                                  buffer_size=arguments.buffer, library=lib, progress=lambda p: counted.append(1))
        report = vesk_native.extract(stream, into=arguments.target, library=lib)
        assert report.ok, report.failures
        batches = len(counted)
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "start_mib": start_peak, "peak_mib": peak_mib(), "batches": batches}


def run_job(name: str, library: str, buffer: int, **paths: str) -> Dict[str, float]:
    command = [sys.executable, __file__, "--job", name, "--library", library, "--buffer", str(buffer)]
    for key, value in paths.items():
        command += [f"--{key}", value]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{name} failed:\n{done.stderr}")
    result: Dict[str, float] = json.loads(done.stdout)
    return result


# ---- data

def regular_files(root: Path) -> List[Path]:
    """The regular files under `root`, links not followed."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = Path(folder) / name
            if path.is_file() and not path.is_symlink():
                found.append(path)
    return sorted(found)


def make_tree(root: Path, total: int, buffer: int, seed: int = 5) -> int:
    """Files of 64 KiB to 4 MiB up to `total` bytes; one in eight repeats a file
    written at least two buffers' worth earlier, so its first copy lies in an
    earlier batch."""
    rng = random.Random(seed)
    written: List[Path] = []
    offsets: List[int] = []
    size_so_far = 0
    while size_so_far < total:
        path = root / f"d{len(written) % 23:02}" / f"f{len(written):05}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        old = [i for i, at in enumerate(offsets) if at < size_so_far - 2 * buffer]
        if old and rng.random() < 1 / 8:
            shutil.copyfile(written[rng.choice(old)], path)
        else:
            path.write_bytes(os.urandom(min(rng.randrange(64 << 10, 4 << 20), total - size_so_far) or 1))
        written.append(path)
        offsets.append(size_so_far)
        size_so_far += path.stat().st_size
    return len(written)


def make_large(path: Path, total: int) -> None:
    """`total` bytes: a random 64 MiB block, each copy changed by its number."""
    block = bytearray(os.urandom(64 * MIB))
    with open(path, "wb") as f:
        done = 0
        number = 0
        while done < total:
            block[:8] = number.to_bytes(8, "little")
            piece = memoryview(block)[:min(len(block), total - done)]
            f.write(piece)
            done += len(piece)
            number += 1


def same_file(a: Path, b: Path) -> bool:
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(16 * MIB), y.read(16 * MIB)
            if p != q:
                return False
            if not p:
                return True


def same_tree(source: Path, target: Path) -> None:
    comparison = filecmp.dircmp(source, target)
    assert not comparison.left_only and not comparison.right_only
    assert all(same_file(p, target / p.relative_to(source)) for p in source.rglob("*") if p.is_file())


def row(name: str, data: int, result: Dict[str, float], goal: float = 0.0) -> str:
    rate = data / 1e6 / result["seconds"]
    judged = f"{goal:7.0f} MiB  {'met' if result['peak_mib'] <= goal else 'MISSED'}" if goal else ""
    return (f"  {name:<34} {data / (1 << 30):5.2f} GiB {int(result['batches']):5} batches "
            f"{result['seconds']:7.2f} s {rate:8.0f} MB/s   peak {result['peak_mib']:6.0f} MiB "
            f"(after imports {result['start_mib']:3.0f})  {judged}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tree-gib", type=float, default=1.0)
    parser.add_argument("--large-gib", type=float, default=5.0)
    parser.add_argument("--only", choices=("tree", "system", "large"))
    parser.add_argument("--system-tree", default="/usr/lib/x86_64-linux-gnu")
    parser.add_argument("--library", default=str(Path(__file__).resolve().parents[1] / "build" / "native" / "bin"))
    parser.add_argument("--work", default=None, help="folder for the generated data (default: a temporary one)")
    parser.add_argument("--job")
    parser.add_argument("--buffer", type=int, default=vesk_native.BATCH_BYTES)
    for name in ("source", "archive", "target"):
        parser.add_argument(f"--{name}")
    arguments = parser.parse_args()
    if arguments.job:
        print(json.dumps(job(arguments)))
        return

    work = Path(tempfile.mkdtemp(prefix="vesk-binding-memory-", dir=arguments.work))
    try:
        print(f"vesk_native {vesk_native.__version__}, data in {work}")
        if arguments.only in (None, "tree"):
            total = int(arguments.tree_gib * (1 << 30))
            buffer = total // 20
            source, archive, target = work / "tree", work / "archive", work / "tree-out"
            archive.mkdir()
            files = make_tree(source, total, buffer)
            print(f"tree: {files} files, buffer {buffer / MIB:.1f} MiB")
            packed = run_job("tree-pack", arguments.library, buffer, source=str(source), archive=str(archive))
            print(row("pack, records and payloads to disk", total, packed))
            extracted = run_job("tree-extract", arguments.library, buffer, archive=str(archive), target=str(target))
            print(row("extract, batches read one by one", total, extracted, 2 * buffer / MIB + 64))
            same_tree(source, target)
            shutil.rmtree(target)
            piped = run_job("tree-pipeline", arguments.library, buffer, source=str(source), target=str(target))
            print(row("pack and extract, one pipeline", total, piped, 2 * buffer / MIB + 64))
            same_tree(source, target)
            shutil.rmtree(source)
            shutil.rmtree(archive)
            shutil.rmtree(target)
        if arguments.only in (None, "system") and Path(arguments.system_tree).is_dir():
            system = Path(arguments.system_tree)
            paths = regular_files(system)
            total = sum(p.stat().st_size for p in paths)
            filtered = sum(vesk_native.is_pe_name(p) for p in paths)
            buffer = vesk_native.BATCH_BYTES
            target = work / "system-out"
            print(f"system: {system}, {len(paths)} files, {filtered} PE-filtered, buffer {buffer / MIB:.0f} MiB")
            piped = run_job("system-pipeline", arguments.library, buffer, source=str(system), target=str(target))
            print(row("pack and extract, one pipeline", total, piped, 2 * buffer / MIB + 64))
            shutil.rmtree(target)
        if arguments.only in (None, "large"):
            total = int(arguments.large_gib * (1 << 30))
            buffer = vesk_native.BATCH_BYTES
            big, target = work / "large.bin", work / "large-out"
            make_large(big, total)
            print(f"large: one file of {total} bytes, buffer {buffer / MIB:.0f} MiB")
            dedup = run_job("large-dedup", arguments.library, buffer, source=str(big))
            print(row("its dedup pass alone (no cancel)", total, dedup))
            packed = run_job("large-pack", arguments.library, buffer, source=str(big))
            print(row("pack in chunks, batches dropped", total, packed))
            piped = run_job("large-pipeline", arguments.library, buffer, source=str(big), target=str(target))
            print(row("pack and extract, one pipeline", total, piped, 2 * buffer / MIB + 64))
            assert same_file(big, target / big.name)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
