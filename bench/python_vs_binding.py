#!/usr/bin/env python3
"""Pure Python against the binding, on the same generated files, in one run.

  pack     Python: open, readinto at the archive's end, zlib.crc32, and a dict keyed
           by size and SHA-256 for duplicates (the fastest safe hash of hashlib on
           a processor with SHA instructions); the end advances past new contents
           only.  Binding: read_batch of up to 64 MiB at the archive's end, with one
           DedupTable; the end advances by the packed bytes.
  extract  Python: for every file, zlib.crc32 of its slice of the archive checked,
           then open and write.  Binding: write_batch over the archive, 4096
           files a call, each duplicate naming its first copy's slice.

Both sides do the same work with the same results (checked), the folders exist
beforehand, and the page cache is warm: the figures compare the per-file cost
of the two ways, not the disk. Each figure is the best of --runs runs.

  buffers  A 64 MiB archive handed to the calls that only read it (fast_crc32,
           an unfiltered write_batch of 16 files) as bytes, as a read-only
           memoryview of the bytes and as a read-only mmap of a file: the time
           of each beside that of bytes, and the memory that Python allocated
           during the call (tracemalloc's peak).

    python3 bench/python_vs_binding.py [--files N] [--megabytes M] [--library PATH]
                                       [--buffers-only] [--binding DIR]
"""

from __future__ import annotations

import argparse
import hashlib
import mmap
import os
import random
import shutil
import sys
import tempfile
import time
import zlib
from pathlib import Path
from typing import Callable, Dict, List, Tuple

import tracemalloc

# --binding DIR puts another copy of the package first (to compare two versions).
_binding = sys.argv[sys.argv.index("--binding") + 1] if "--binding" in sys.argv else None
sys.path.insert(0, _binding or str(Path(__file__).resolve().parents[1] / "python"))

import vesk_native  # noqa: E402

BATCH_BYTES = 64 << 20

def generate(root: Path, files: int, megabytes: int, seed: int = 1) -> Tuple[List[Path], List[int]]:
    """Files of mixed sizes (a few hundred bytes to a few hundred KiB) in nested
    folders, one in five a copy of an earlier one."""
    rng = random.Random(seed)
    mean = megabytes * 1_000_000 // files
    paths, sizes, contents = [], [], []
    for i in range(files):
        path = root / f"d{i % 37:02}" / f"e{i % 11}" / f"file{i:05}.bin"
        path.parent.mkdir(parents=True, exist_ok=True)
        if contents and rng.random() < 0.2:
            data = rng.choice(contents)
        else:
            data = rng.randbytes(min(int(rng.expovariate(1 / mean)) + 1, 8 * mean))
            contents.append(data)
        path.write_bytes(data)
        paths.append(path)
        sizes.append(len(data))
    return paths, sizes


def best_of(runs: int, work: Callable[[], object], before: Callable[[], None] = lambda: None) -> Tuple[float, object]:
    best, result = float("inf"), None
    for _ in range(runs):
        before()
        start = time.perf_counter()
        result = work()
        best = min(best, time.perf_counter() - start)
    return best, result


# ---- pure Python -----------------------------------------------------------

def python_pack(paths: List[Path], sizes: List[int], archive: bytearray):
    """Each file read straight into the archive at its end, which advances only
    past a file whose contents are new."""
    view = memoryview(archive)
    end = 0
    first_of: Dict[Tuple[int, bytes], int] = {}
    crcs, places, duplicate_of = [], [], []
    for index, (path, size) in enumerate(zip(paths, sizes)):
        data = view[end:end + size]
        with open(path, "rb", buffering=0) as f:
            got = 0
            while got < size:
                count = f.readinto(data[got:])
                if not count:
                    raise RuntimeError(f"{path} is shorter than {size} bytes")
                got += count
        crcs.append(zlib.crc32(data))
        first = first_of.setdefault((size, hashlib.sha256(data).digest()), index)
        if first != index:
            duplicate_of.append(first)
            places.append(-1)
        else:
            duplicate_of.append(-1)
            places.append(end)
            end += size
    return end, crcs, places, duplicate_of


def python_extract(targets: List[Path], sizes: List[int], crcs: List[int], places, duplicate_of, buffer) -> None:
    view = memoryview(buffer)
    for index, target in enumerate(targets):
        first = index if duplicate_of[index] < 0 else duplicate_of[index]
        data = view[places[first]:places[first] + sizes[index]]
        if zlib.crc32(data) != crcs[index]:
            raise RuntimeError(f"{target}: CRC mismatch")
        with open(target, "wb", buffering=0) as f:
            f.write(data)


# ---- the binding -----------------------------------------------------------

def binding_pack(lib: vesk_native.Library, paths: List[Path], sizes: List[int], archive: bytearray):
    """Each batch read straight into the archive at its end, where the library
    packs it: the archive grows by the batch's packed bytes."""
    view = memoryview(archive)
    end = 0
    crcs: List[int] = []
    places: List[int] = []  # where a stored file's bytes begin in the archive, or -1
    duplicate_of: List[int] = []
    start = 0
    with lib.dedup_table(2 * len(paths)) as table:
        while start < len(paths):
            stop, total = start, 0
            while stop < len(paths) and (stop == start or total + sizes[stop] <= BATCH_BYTES):
                total += sizes[stop]
                stop += 1
            batch = lib.read_batch(paths[start:stop], sizes[start:stop], view[end:end + total],
                                   file_ids=range(start, stop), dedup_flags=b"\1" * (stop - start), table=table)
            for result in batch.files:
                crcs.append(result.crc)
                places.append(end + result.offset if result.stored else -1)
                duplicate_of.append(result.duplicate_of)
            end += batch.packed
            start = stop
    return end, crcs, places, duplicate_of


def binding_extract(lib: vesk_native.Library, targets: List[Path], sizes: List[int], crcs: List[int],
                    places, duplicate_of, archive) -> None:
    """The whole archive as the one buffer; a duplicate names its first copy's slice.
    Nothing is filtered, so slices may coincide."""
    offsets = [places[i] if places[i] >= 0 else places[duplicate_of[i]] for i in range(len(targets))]
    for start in range(0, len(targets), 4096):
        end = min(start + 4096, len(targets))
        outcome = lib.write_batch(targets[start:end], sizes[start:end], offsets[start:end], crcs[start:end],
                                  archive)
        if not outcome.ok:
            raise RuntimeError(f"{targets[start + outcome.failed_index]}: {outcome.result.name}")


def compare(lib: vesk_native.Library, work: Path, files: int, megabytes: int, runs: int) -> None:
    """One set of generated files, both ways; prints two rows."""
    paths, sizes = generate(work / "source", files, megabytes)
    total = sum(sizes)
    python_targets = [work / "python" / p.relative_to(work / "source") for p in paths]
    binding_targets = [work / "binding" / p.relative_to(work / "source") for p in paths]
    for target in python_targets + binding_targets:
        target.parent.mkdir(parents=True, exist_ok=True)
    # Both archives are allocated, and their pages touched, before the clock starts.
    py_archive, archive = bytearray(total), bytearray(total)
    python_pack(paths, sizes, py_archive)  # warms the page cache for both sides

    py_pack_s, (py_end, py_crcs, py_places, py_dups) = best_of(
        runs, lambda: python_pack(paths, sizes, py_archive))
    lib_pack_s, (lib_end, lib_crcs, lib_places, lib_dups) = best_of(
        runs, lambda: binding_pack(lib, paths, sizes, archive))
    if ((py_end, py_crcs, py_places, py_dups) != (lib_end, lib_crcs, lib_places, lib_dups)
            or py_archive[:py_end] != archive[:lib_end]):
        raise RuntimeError("the two packs disagree")

    py_extract_s, _ = best_of(runs, lambda: python_extract(python_targets, sizes, py_crcs, py_places,
                                                           py_dups, py_archive))
    lib_extract_s, _ = best_of(runs, lambda: binding_extract(lib, binding_targets, sizes, lib_crcs,
                                                             lib_places, lib_dups, archive))
    for a, b in zip(python_targets, binding_targets):
        if a.read_bytes() != b.read_bytes():
            raise RuntimeError(f"{b} differs from {a}")

    duplicates = sum(d >= 0 for d in py_dups)
    print(f"{len(paths)} files, {total / 1e6:.1f} MB ({total / len(paths) / 1000:.1f} kB a file on "
          f"average), {duplicates} duplicates")
    for name, py_s, lib_s in (("pack", py_pack_s, lib_pack_s), ("extract", py_extract_s, lib_extract_s)):
        print(f"  {name:8}{py_s:9.3f} s {total / 1e6 / py_s:7.0f} MB/s{lib_s:9.3f} s "
              f"{total / 1e6 / lib_s:7.0f} MB/s{py_s / lib_s:10.2f} x")


def buffer_cases(lib: vesk_native.Library, work: Path, runs: int) -> None:
    """The same 64 MiB read-only archive as bytes, memoryview and mmap."""
    size, files = 64 << 20, 16
    data = random.Random(2).randbytes(size)
    (work / "archive").write_bytes(data)
    piece = size // files
    targets = [work / f"out{i}" for i in range(files)]
    sizes, offsets = [piece] * files, [i * piece for i in range(files)]
    crcs = [zlib.crc32(data[o:o + piece]) for o in offsets]
    with open(work / "archive", "rb") as f:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    cases = {"bytes": data, "memoryview": memoryview(data), "mmap": mapped}
    calls: Dict[str, Callable[[object], object]] = {
        "fast_crc32": lambda buffer: lib.fast_crc32(buffer),  # type: ignore[arg-type]
        "write_batch": lambda buffer: lib.write_batch(targets, sizes, offsets, crcs, buffer),  # type: ignore[arg-type]
    }
    print(f"\nread-only buffers, {size >> 20} MiB, best of {runs}: time, beside bytes (bytes' time / this "
          f"time), and Python's peak allocation during the call")
    for call_name, call in calls.items():
        # The cases take turns, in alternating order, so that none gains from going first.
        best = {name: float("inf") for name in cases}
        for run in range(runs):
            for case_name in (list(cases) if run % 2 == 0 else list(cases)[::-1]):
                start = time.perf_counter()
                result = call(cases[case_name])
                best[case_name] = min(best[case_name], time.perf_counter() - start)
                if call_name == "fast_crc32" and result != zlib.crc32(data):
                    raise RuntimeError(f"fast_crc32 over {case_name} is wrong")
        for case_name, buffer in cases.items():
            tracemalloc.start()
            call(buffer)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            seconds = best[case_name]
            print(f"  {call_name:12}{case_name:12}{seconds * 1000:8.2f} ms{best['bytes'] / seconds:8.2f} x"
                  f"{peak / 1e6:9.1f} MB")
    cases.clear()
    mapped.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, help="one set of this many files instead of the two default sets")
    parser.add_argument("--megabytes", type=int, default=200, help="their total size (with --files)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--library", help="the library file or its folder (default: the binding's search)")
    parser.add_argument("--buffers-only", action="store_true", help="only the read-only buffer cases")
    parser.add_argument("--binding", help="the folder that holds the vesk_native package to measure")
    options = parser.parse_args()
    lib = vesk_native.load(options.library)
    sets = [(options.files, options.megabytes)] if options.files else [(4000, 200), (20000, 40)]
    if options.buffers_only:
        sets = []

    if sets:
        print(f"best of {options.runs} runs, warm page cache")
        print(f"{'':10}{'pure Python':>22}{'binding':>22}{'binding is':>14}")
    for files, megabytes in sets:
        work = Path(tempfile.mkdtemp(prefix="vesk-bench-"))
        try:
            compare(lib, work, files, megabytes, options.runs)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    work = Path(tempfile.mkdtemp(prefix="vesk-bench-"))
    try:
        buffer_cases(lib, work, max(options.runs, 7))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
