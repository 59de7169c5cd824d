"""The reversible filters through the binding: in place, restored, and delta against lzma."""

from __future__ import annotations

import ctypes
import lzma
import random

import pytest

pytestmark = pytest.mark.exports("bcj_x86_forward", "bcj_x86_reverse", "native_pe_bcj",
                                 "delta_forward", "delta_reverse")


def test_x86_filter_rewrites_the_callers_memory(lib):
    buffer = bytearray(32)
    buffer[0x10] = 0xE8
    lib.bcj_x86_forward(buffer, 0x1000)
    assert buffer[0x10:0x15] == bytes.fromhex("E815100000")
    lib.bcj_x86_reverse(buffer, 0x1000)
    assert buffer == bytearray([0] * 0x10 + [0xE8] + [0] * 15)

    # A view of the same five bytes, at their own position in the image.
    lib.bcj_x86_forward(memoryview(buffer)[0x10:0x15], 0x1010)
    assert buffer[0x10:0x15] == bytes.fromhex("E815100000")


def test_x86_filter_round_trips_real_code(lib, pe_image):
    code = bytearray(pe_image)
    lib.bcj_x86_forward(code, 0x400)
    assert code != pe_image
    lib.bcj_x86_reverse(code, 0x400)
    assert code == pe_image


def test_pe_filter_encodes_a_real_image_and_decoding_restores_it(lib, pe_image):
    image = bytearray(pe_image)
    assert lib.native_pe_bcj(image, encode=True) is True
    assert image != pe_image
    lib.native_pe_bcj(image, encode=False)
    assert image == pe_image


def test_pe_filter_leaves_other_bytes_alone(lib):
    data = (ctypes.c_uint8 * 4096).from_buffer_copy(random.Random(3).randbytes(4096))
    before = bytes(data)
    assert lib.native_pe_bcj(data, encode=True) is False
    assert bytes(data) == before


# lzma's delta filter subtracts the byte `dist` positions back, the first `dist`
# bytes against zeros, which leaves them as they are: the same as delta_forward.
@pytest.mark.parametrize("distance", [1, 2, 3, 4, 7, 16, 255, 256])
def test_delta_forward_is_undone_by_lzmas_delta_decoder(lib, distance):
    original = _samples(distance)
    encoded = bytearray(original)
    lib.delta_forward(encoded, distance)
    stored = lzma.compress(bytes(encoded), format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_LZMA2}])
    restored = lzma.decompress(stored, format=lzma.FORMAT_RAW,
                               filters=[{"id": lzma.FILTER_DELTA, "dist": distance},
                                        {"id": lzma.FILTER_LZMA2}])
    assert restored == original


@pytest.mark.parametrize("distance", [1, 4, 256])
def test_delta_reverse_undoes_lzmas_delta_encoder(lib, distance):
    original = _samples(distance)
    stored = lzma.compress(original, format=lzma.FORMAT_RAW,
                           filters=[{"id": lzma.FILTER_DELTA, "dist": distance},
                                    {"id": lzma.FILTER_LZMA2}])
    encoded = bytearray(lzma.decompress(stored, format=lzma.FORMAT_RAW,
                                        filters=[{"id": lzma.FILTER_LZMA2}]))
    lib.delta_reverse(encoded, distance)
    assert encoded == original


def test_delta_leaves_buffers_no_longer_than_the_distance(lib):
    for distance, data in [(0, b"\x01\x03\x06"), (3, b"\x01\x03\x06"), (4, b"\x01\x03\x06")]:
        buffer = bytearray(data)
        lib.delta_forward(buffer, distance)
        assert buffer == data


def _samples(distance: int) -> bytes:
    """Rising 16-bit little-endian samples with noise: what the delta filter is for."""
    rng = random.Random(distance)
    out = bytearray()
    value = 0
    while len(out) < 20000:
        value = (value + rng.randrange(0, 40)) & 0xFFFF
        out += value.to_bytes(2, "little")
    return bytes(out)
