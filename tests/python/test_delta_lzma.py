"""The delta filter against liblzma's, through Python's lzma module.

liblzma's raw format chains a delta filter (distances 1 to 256) with LZMA2, so
it checks both directions independently: it decodes what delta_forward wrote,
and its own delta encoding is what delta_forward writes and delta_reverse
undoes. Runs under pytest (the library from VESK_NATIVE_LIBRARY, or from
VESK_BUILD_DIR/bin) and as a plain script given the library's path.
"""
import ctypes
import lzma
import os
import random
import sys

LZMA2 = {"id": lzma.FILTER_LZMA2, "preset": 0}
LENGTHS = (0, 1, 255, 256, 257, 4099)
LONG = 1 << 20


def load_library(path=None):
    if path is None:
        path = os.environ.get("VESK_NATIVE_LIBRARY") or os.path.join(
            os.environ.get("VESK_BUILD_DIR", "build/native"), "bin", "libvesk_native.so")
    library = ctypes.CDLL(os.path.abspath(path))
    for name in ("delta_forward", "delta_reverse"):
        function = getattr(library, name)
        function.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint32]
        function.restype = None
    return library


def filtered(function, data, distance):
    buffer = ctypes.create_string_buffer(data, len(data))
    function(buffer, len(data), distance)
    return buffer.raw


def lzma_delta(data, distance, encode):
    delta = {"id": lzma.FILTER_DELTA, "dist": distance}
    if encode:
        packed = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[delta, LZMA2])
        return lzma.decompress(packed, format=lzma.FORMAT_RAW, filters=[LZMA2])
    packed = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[LZMA2])
    return lzma.decompress(packed, format=lzma.FORMAT_RAW, filters=[delta, LZMA2])


def check_every_distance(library):
    generator = random.Random(4)
    for distance in range(1, 257):
        for length in LENGTHS:
            data = generator.randbytes(length)
            encoded = filtered(library.delta_forward, data, distance)
            assert lzma_delta(encoded, distance, encode=False) == data, (distance, length)
            assert lzma_delta(data, distance, encode=True) == encoded, (distance, length)
            assert filtered(library.delta_reverse, encoded, distance) == data, (distance, length)
    for distance in (1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 100, 256):
        data = generator.randbytes(LONG)
        encoded = filtered(library.delta_forward, data, distance)
        assert lzma_delta(encoded, distance, encode=False) == data, distance
        assert filtered(library.delta_reverse, encoded, distance) == data, distance


def test_delta_matches_liblzma_for_every_distance():
    check_every_distance(load_library())


if __name__ == "__main__":
    check_every_distance(load_library(sys.argv[1] if len(sys.argv) > 1 else None))
    print("delta filter matches liblzma for distances 1 to 256")
