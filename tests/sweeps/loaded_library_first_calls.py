"""First calls on a new thread of a process that loads the library with dlopen,
as the interface's ctypes does, with each of their allocations failing in turn
(run with the allocation shim preloaded).

A library loaded with dlopen gets its thread-local storage, and that of the C++
runtime it brings in, allocated at each thread's first touch, and glibc ends
the process when that allocation fails. So the first fast_crc32 of a thread
(the tables' once-initialisation) and the pool's first workers must touch none.

    python3 loaded_library_first_calls.py LIBRARY      runs every case and k
"""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
import tempfile
import threading
from typing import List

CASES = ("first fast_crc32", "first pooled batch_write_files")
FILES = 20


def run_one(library_path: str, case: str, fail_at: int, folder: str) -> int:
    """In this process: the call on a new thread; prints 'allocations ok|wrong'."""
    shim = ctypes.CDLL(None)
    shim.vesk_allocation_arm.argtypes = [ctypes.c_long]
    shim.vesk_allocation_disarm.restype = ctypes.c_long
    lib = ctypes.CDLL(library_path)
    lib.fast_crc32.restype = ctypes.c_uint32
    lib.fast_crc32.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint32]
    outcome: List[str] = []
    if case == CASES[0]:
        def call() -> bool:
            return bool(lib.fast_crc32(b"123456789", 9, 0) == 0xCBF43926)
    else:
        data = bytes(range(256)) * 4
        names = [os.path.join(folder, f"f{i}") for i in range(FILES)]
        # UTF-16 paths, each NUL-terminated; the buffers live as long as the call.
        path_buffers = [ctypes.create_string_buffer((n + "\0").encode("utf-16-le")) for n in names]
        paths = (ctypes.c_void_p * FILES)(*[ctypes.addressof(b) for b in path_buffers])
        sizes = (ctypes.c_uint32 * FILES)(*[len(data)] * FILES)
        offsets = (ctypes.c_uint64 * FILES)(*[0] * FILES)
        crc = lib.fast_crc32(data, len(data), 0)  # the tables, before the count
        crcs = (ctypes.c_uint32 * FILES)(*[crc] * FILES)
        buffer = ctypes.create_string_buffer(data, len(data))
        failed = ctypes.c_int32(0)

        def call() -> bool:
            result = lib.batch_write_files(paths, sizes, offsets, crcs, None, FILES, buffer,
                                           ctypes.byref(failed), None)
            return result == 0 or (result == -3 and 0 <= failed.value < FILES)

    def on_new_thread() -> None:
        shim.vesk_allocation_arm(fail_at)
        ok = call()
        seen = shim.vesk_allocation_disarm()
        outcome.append(f"{seen} {'ok' if ok else 'wrong'}")

    thread = threading.Thread(target=on_new_thread)
    thread.start()
    thread.join()
    print(outcome[0])
    return 0


def main(library_path: str) -> int:
    failures = 0
    for case in CASES:
        fail_at = 0
        while True:
            with tempfile.TemporaryDirectory() as folder:
                run = subprocess.run([sys.executable, __file__, library_path, case, str(fail_at), folder],
                                     capture_output=True, text=True, timeout=60)
            words = run.stdout.split()
            if run.returncode != 0 or len(words) != 2 or words[1] != "ok":
                print(f"FAIL {case}, allocation {fail_at} failing: exit {run.returncode} "
                      f"{run.stdout.strip()} {run.stderr.strip()}")
                failures += 1
                break
            if int(words[0]) <= fail_at:
                print(f"  {case:34} {fail_at:3} allocations, each failed in turn: no crash, a clear result")
                break
            fail_at += 1
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) == 5:
        sys.exit(run_one(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]))
    sys.exit(main(sys.argv[1]))
