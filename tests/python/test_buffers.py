"""Read-only buffers reach the library in place: no copy, no extra memory, and
the buffer is let go once the call returns."""

from __future__ import annotations

import array
import mmap
import tracemalloc
import zlib

import pytest

SIZE = 8 << 20


@pytest.fixture()
def mapped(tmp_path):
    data = bytes(range(256)) * (SIZE // 256)
    path = tmp_path / "data"
    path.write_bytes(data)
    with open(path, "rb") as f:
        view = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    yield view, data
    view.close()


@pytest.mark.exports("fast_crc32")
def test_read_only_buffers_are_read_in_place(lib, mapped):
    view, data = mapped
    expected = zlib.crc32(data)
    cases = {
        "bytes": data,
        "read-only memoryview": memoryview(data),
        "read-only mmap": view,
        "memoryview of mmap, cast": memoryview(view).cast("I"),
        "array": array.array("B", data[:1000]),
    }
    for name, buffer in cases.items():
        tracemalloc.start()
        try:
            crc = lib.fast_crc32(buffer)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert crc == zlib.crc32(memoryview(buffer).cast("B")), name
        assert peak < 64 * 1024, f"{name}: {peak} bytes allocated during the call"
    assert lib.fast_crc32(memoryview(data)[SIZE // 2:]) == zlib.crc32(data[SIZE // 2:])
    assert lib.fast_crc32(memoryview(b"")) == 0 and lib.fast_crc32(view) == expected
    cases.clear()  # lets go of the views, so that the mapping can be closed


@pytest.mark.exports("fast_crc32", "batch_write_files")
def test_a_mapped_archive_is_let_go_after_each_call(lib, mapped, tmp_path):
    view, data = mapped
    outcome = lib.write_batch([tmp_path / "out"], [1000], [256], [zlib.crc32(data[256:1256])], view)
    assert outcome.ok and (tmp_path / "out").read_bytes() == data[256:1256]
    lib.fast_crc32(view)
    view.close()  # raises BufferError if a call still held the mapping
    with pytest.raises(ValueError):
        lib.fast_crc32(view)


@pytest.mark.exports("fast_crc32")
def test_non_contiguous_read_only_views_are_refused(lib):
    with pytest.raises(ValueError, match="contiguous"):
        lib.fast_crc32(memoryview(b"abcdef")[::2])
