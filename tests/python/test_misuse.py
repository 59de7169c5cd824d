"""Misuse becomes a Python exception before the library is called, and a failed
load says what was tried."""

from __future__ import annotations

import pytest

import vesk_native
from vesk_native import ClosedTableError, LibraryLoadError, MissingExportError


def test_a_failed_load_names_each_path_tried_and_the_os_error(tmp_path):
    not_a_library = tmp_path / "libvesk_native.so"
    not_a_library.write_text("not a shared library\n" * 100)
    with pytest.raises(LibraryLoadError) as caught:
        vesk_native.load(tmp_path)
    assert caught.value.attempts == ((str(not_a_library), caught.value.attempts[0][1]),)
    assert "invalid ELF header" in caught.value.attempts[0][1]
    with pytest.raises(LibraryLoadError, match="no such file") as caught:
        vesk_native.load(tmp_path / "gone" / "libvesk_native.so")
    assert str(tmp_path / "gone") in str(caught.value)


def test_calling_an_export_that_the_file_lacks_names_it():
    foreign = vesk_native.load("/lib/x86_64-linux-gnu/libz.so.1")  # zlib: a set-up dependency
    assert set(foreign.missing_exports) == set(vesk_native.EXPORTS)
    with pytest.raises(MissingExportError, match="does not export fast_crc32"):
        foreign.fast_crc32(b"x")


def test_filters_and_crc_refuse_what_they_cannot_use(lib):
    with pytest.raises(TypeError, match="must be a bytes-like object"):
        lib.fast_crc32("text")
    with pytest.raises(ValueError, match="crc"):
        lib.fast_crc32(b"", 1 << 32)


@pytest.mark.exports("bcj_x86_forward", "delta_forward", "native_pe_bcj")
def test_filters_need_writable_contiguous_memory(lib):
    with pytest.raises(TypeError, match="read-only"):
        lib.bcj_x86_forward(b"\xe8\0\0\0\0")
    with pytest.raises(ValueError, match="contiguous"):
        lib.delta_forward(memoryview(bytearray(10))[::2], 1)
    with pytest.raises(ValueError, match="distance"):
        lib.delta_forward(bytearray(10), -1)
    with pytest.raises(TypeError, match="read-only"):
        lib.native_pe_bcj(memoryview(b"MZ" + bytes(100)), True)


@pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup", "batch_read_files")
def test_tables_refuse_bad_capacities_and_closed_or_foreign_use(lib, tmp_path):
    for capacity in (-1, 1 << 32):
        with pytest.raises(ValueError, match="capacity"):
            lib.dedup_table(capacity)
    table = lib.dedup_table()
    table.close()
    with pytest.raises(ClosedTableError):
        lib.read_batch([tmp_path / "x"], [0], bytearray(1), dedup_flags=[1], table=table)
    other = vesk_native.load(lib.path)
    with other.dedup_table() as foreign:
        with pytest.raises(ValueError, match="another loaded library"):
            lib.check_large_file_dedup(tmp_path / "x", 1, 1, foreign)
    with lib.dedup_table() as table:
        with pytest.raises(ValueError, match="file_id"):
            lib.check_large_file_dedup(tmp_path / "x", 1, 1 << 31, table)


@pytest.mark.exports("batch_read_files")
@pytest.mark.parametrize("arguments, error, message", [
    (dict(sizes=[1]), ValueError, "2 paths, but sizes has 1"),
    (dict(file_ids=[1, 2, 3]), ValueError, "file_ids has 3"),
    (dict(dedup_flags=[1]), ValueError, "dedup_flags has 1"),
    (dict(filter_flags=[]), ValueError, "filter_flags has 0"),
    (dict(capacity=9), ValueError, "capacity 9 is larger than the buffer"),
    (dict(buffer=b"\0" * 8), TypeError, "read-only"),
    (dict(buffer=[0] * 8), TypeError, "bytes-like"),
    (dict(sizes=[1, 1 << 32]), ValueError, "sizes"),
    (dict(sizes=[1, -1]), ValueError, "sizes"),
    (dict(file_ids=[0, 1 << 31]), ValueError, "file_ids"),
    (dict(paths=["a\0b", "c"]), ValueError, "NUL"),
])
def test_read_batch_refuses_misuse(lib, tmp_path, arguments, error, message):
    call = dict(paths=[tmp_path / "a", tmp_path / "b"], sizes=[1, 1], buffer=bytearray(8))
    call.update(arguments)
    with pytest.raises(error, match=message):
        lib.read_batch(call.pop("paths"), call.pop("sizes"), call.pop("buffer"), **call)


@pytest.mark.exports("batch_write_files")
@pytest.mark.parametrize("arguments, error, message", [
    (dict(offsets=[0]), ValueError, "offsets has 1"),
    (dict(expected_crcs=[0, 0, 0]), ValueError, "expected_crcs has 3"),
    (dict(offsets=[0, 7]), ValueError, "file 1: offset 7 \\+ size 2 runs past the end"),
    (dict(sizes=[9, 0]), ValueError, "file 0: offset 0 \\+ size 9"),
    (dict(filter_flags=[1, 0], buffer=b"\0" * 8), TypeError, "read-only"),
    (dict(filter_flags=[1, 0], offsets=[0, 1]), ValueError, "decoded in place but overlaps"),
    (dict(filter_flags=[0, 1], offsets=[1, 0]), ValueError, "decoded in place but overlaps"),
    (dict(filter_flags=[1, 1], offsets=[4, 4]), ValueError, "decoded in place but overlaps"),
    (dict(expected_crcs=[0, 1 << 32]), ValueError, "expected_crcs"),
    (dict(offsets=[0, -2]), ValueError, "offsets"),
])
def test_write_batch_refuses_misuse(lib, tmp_path, arguments, error, message):
    call = dict(paths=[tmp_path / "a", tmp_path / "b"], sizes=[2, 2], offsets=[0, 4],
                expected_crcs=[0, 0], buffer=bytearray(8))
    call.update(arguments)
    with pytest.raises(error, match=message):
        lib.write_batch(call.pop("paths"), call.pop("sizes"), call.pop("offsets"),
                        call.pop("expected_crcs"), call.pop("buffer"), **call)
    assert not (tmp_path / "a").exists() and not (tmp_path / "b").exists()


@pytest.mark.exports("batch_write_files")
def test_unfiltered_slices_may_share_bytes_and_the_buffer_may_be_bytes(lib, tmp_path):
    import zlib
    outcome = lib.write_batch([tmp_path / "a", tmp_path / "b"], [4, 4], [0, 0],
                              [zlib.crc32(b"same")] * 2, b"same")
    assert outcome.ok and (tmp_path / "b").read_bytes() == b"same"
