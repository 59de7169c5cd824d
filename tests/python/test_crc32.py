"""fast_crc32 through the binding, against zlib.crc32."""

from __future__ import annotations

import array
import ctypes
import random
import zlib

import pytest


@pytest.mark.parametrize("size", [0, 1, 7, 8, 9, 63, 64, 1000, 65537, 1 << 20])
def test_matches_zlib(lib, size):
    data = random.Random(size).randbytes(size)
    assert lib.fast_crc32(data) == zlib.crc32(data)


def test_check_value(lib):
    assert lib.fast_crc32(b"123456789") == 0xCBF43926


def test_continues_across_any_split(lib):
    data = random.Random(1).randbytes(300)
    whole = zlib.crc32(data)
    for cut in range(0, len(data) + 1, 7):
        assert lib.fast_crc32(data[cut:], lib.fast_crc32(data[:cut])) == whole, cut


def test_reads_every_kind_of_buffer_in_place(lib):
    data = random.Random(2).randbytes(4099)
    expected = zlib.crc32(data[3:])
    backing = bytearray(data)
    kinds = {
        "bytes": data[3:],
        "bytearray slice view": memoryview(backing)[3:],
        "read-only memoryview": memoryview(data)[3:],
        "ctypes array": (ctypes.c_uint8 * (len(data) - 3)).from_buffer_copy(data[3:]),
    }
    for name, buffer in kinds.items():
        assert lib.fast_crc32(buffer) == expected, name
    words = array.array("I", data[:4096])
    assert lib.fast_crc32(words) == zlib.crc32(data[:4096])
    assert lib.fast_crc32(memoryview(words).cast("B").cast("I", (32, 32))) == zlib.crc32(data[:4096])
