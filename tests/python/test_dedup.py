"""DedupTable and check_large_file_dedup through the binding."""

from __future__ import annotations

import random
import threading
import zlib

import pytest

import vesk_native
from vesk_native import ClosedTableError, LargeFileResult

pytestmark = pytest.mark.exports("dedup_create", "dedup_destroy", "check_large_file_dedup")

NOT_FOUND = LargeFileResult(False, 0, -1)


def test_table_is_a_context_manager_and_refuses_use_once_closed(lib, tmp_path):
    path = tmp_path / "a"
    path.write_bytes(b"contents")
    with lib.dedup_table(1024) as table:
        assert not table.closed
    assert table.closed
    table.close()  # a second close does nothing
    with pytest.raises(ClosedTableError):
        lib.check_large_file_dedup(path, 8, 1, table)
    with pytest.raises(ClosedTableError):
        with table:
            pass


def test_first_copy_wins_across_files_larger_than_the_stream_buffer(lib, tmp_path):
    data = random.Random(5).randbytes(2_500_000)
    names = ["first", "second", "third"]
    for name in names:
        (tmp_path / name).write_bytes(data)
    (tmp_path / "other").write_bytes(data[:-1] + b"\0")
    crc = zlib.crc32(data)
    with lib.dedup_table() as table:
        check = lambda name, file_id: lib.check_large_file_dedup(  # noqa: E731
            tmp_path / name, len(data), file_id, table)
        assert check("first", 5) == LargeFileResult(False, crc, -1)
        assert check("second", 9) == LargeFileResult(True, crc, 5)
        assert check("third", 12) == LargeFileResult(True, crc, 5)
        assert check("other", 13) == LargeFileResult(False, zlib.crc32(data[:-1] + b"\0"), -1)


def test_a_file_that_cannot_be_checked_raises_rather_than_passing_for_new_contents(lib, tmp_path):
    (tmp_path / "short").write_bytes(b"12345")
    cases = [(tmp_path / "missing", 5, FileNotFoundError, "No such file"),
             (tmp_path / "short", 6, vesk_native.FileError, "has 5 bytes, not 6"),
             (tmp_path / "short", 0, vesk_native.FileError, "has 5 bytes, not 0"),
             (tmp_path, 5, IsADirectoryError, "not a regular file")]
    with lib.dedup_table() as table:
        for path, size, kind, message in cases:
            with pytest.raises(kind, match=message) as caught:
                lib.check_large_file_dedup(path, size, 1, table)
            assert isinstance(caught.value, vesk_native.FileError) and caught.value.filename == str(path)
        assert lib.check_large_file_dedup(tmp_path / "short", 5, 2, table) == (False, zlib.crc32(b"12345"), -1)
    assert lib.check_large_file_dedup(tmp_path / "short", 5, 4, None) == NOT_FOUND  # no table: nothing looked up


def test_non_ascii_path_reaches_the_library_as_utf16(lib, tmp_path):
    # U+1F4E6 lies outside the BMP: it becomes a surrogate pair in UTF-16.
    path = tmp_path / "Ärchiv 📦 ファイル.bin"
    path.write_bytes(b"payload")
    with lib.dedup_table() as table:
        assert lib.check_large_file_dedup(str(path), 7, 1, table).crc == zlib.crc32(b"payload")
        assert lib.check_large_file_dedup(bytes(path), 7, 2, table) == LargeFileResult(
            True, zlib.crc32(b"payload"), 1)


def test_a_table_refuses_a_second_thread_while_the_first_is_inside(lib, tmp_path):
    path = tmp_path / "f"
    path.write_bytes(b"x")
    with lib.dedup_table() as table:
        entered, release = threading.Event(), threading.Event()

        def hold():
            with table.borrow(lib):
                entered.set()
                release.wait(5)

        holder = threading.Thread(target=hold)
        holder.start()
        entered.wait(5)
        try:
            with pytest.raises(vesk_native.TableBusyError):
                lib.check_large_file_dedup(path, 1, 1, table)
            with pytest.raises(vesk_native.TableBusyError):
                table.close()
        finally:
            release.set()
            holder.join()
