#!/usr/bin/env bash
# Builds both deliverables (the Linux library and the Windows DLL and launcher)
# and prints the CRC-32 of the files given, the README by default.
set -euo pipefail
VESK_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$VESK_ROOT"
source tools/setup.sh
vesk_install_dependencies

cmake --preset native >/dev/null
cmake --build --preset native
cmake --preset windows >/dev/null
cmake --build --preset windows

[ $# -gt 0 ] || set -- "$VESK_ROOT/README.md"
/usr/bin/python3 - "$VESK_ROOT/build/native/bin/libvesk_native.so" "$@" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.fast_crc32.argtypes = [ctypes.c_char_p, ctypes.c_uint64, ctypes.c_uint32]
lib.fast_crc32.restype = ctypes.c_uint32
for name in sys.argv[2:]:
    crc = 0
    with open(name, "rb") as f:
        while chunk := f.read(1 << 20):
            crc = lib.fast_crc32(chunk, len(chunk), crc)
    print(f"{crc:08x}  {name}")
PY
