"""Names: made by pack relative to its root, checked by extract before a file is
written, never two files to one destination, no existing file replaced unasked;
and the Windows forms of both, checked here without a Windows Python."""

from __future__ import annotations

import zlib
from pathlib import Path
from typing import List

import pytest

import vesk_native
from trees import contents, temporaries
from vesk_native import ExtractError, PackedBatch, PackedFile, ReadStatus
from vesk_native.names import destination_key, name_of, name_problem, native_path

pytestmark = pytest.mark.exports("batch_create_dirs", "batch_write_files", "fast_crc32")

REFUSED_EVERYWHERE = ["", "/etc/passwd", "a/../../escape", "..", "a/..", "C:evil", "c:/evil", "a\0b", "a//b",
                      "./a", "a/"]
REFUSED_ON_WINDOWS = ["\\server\\share", "a\\..\\..\\x", "a:b", "x/a<b", "a>b", 'a"b', "a|b", "a?b", "a*b",
                      "tab\there", "dot.", "space ", "dir./f", "aux", "AUX.txt", "con", "Con.tar.gz", "nul .txt",
                      "com1", "COM9.log", "lpt1", "LPT\u00b9", "sub/prn.c", "conin$", "CONOUT$"]
TAKEN_EVERYWHERE = ["a", "a/b/c.txt", "...x", "aux_notes.txt", "console.log", "com10", "lptx", "a b", "日本/📦",
                    ".hidden"]


@pytest.mark.parametrize("windows", [False, True], ids=["posix", "windows"])
def test_name_rules(windows):
    refused = REFUSED_EVERYWHERE + (REFUSED_ON_WINDOWS if windows else [])
    assert [n for n in refused if name_problem(n, windows) is None] == []
    assert [n for n in TAKEN_EVERYWHERE if name_problem(n, windows) is not None] == []
    if not windows:  # ordinary names on POSIX, however Windows would take them
        assert [n for n in REFUSED_ON_WINDOWS if name_problem(n, False) is not None] == ["a:b"]


def _batch(names: List[str], data: bytes = b"abc") -> PackedBatch:
    files = [PackedFile(i, name, len(data), ReadStatus.FILE_STORED, zlib.crc32(data), -1, 0)
             for i, name in enumerate(names)]
    return PackedBatch(data, files)


def test_extract_into_refuses_each_bad_name_and_writes_the_rest(lib, tmp_path):
    target = tmp_path / "deep" / "target"
    bad = [n for n in REFUSED_EVERYWHERE if n]  # an empty name has no file record to refuse
    report = vesk_native.extract([_batch(bad + ["ok", "sub/ok"])], into=target, errors="report", library=lib)
    assert [e.filename for e in report.failures] == bad
    assert all(isinstance(e, ExtractError) and "refused: the name" in e.strerror for e in report.failures)
    assert contents(tmp_path) == {"deep/target/ok": b"abc", "deep/target/sub/ok": b"abc"}


def test_two_files_for_one_destination_are_refused(lib, tmp_path):
    second = PackedFile(1, "x", 3, ReadStatus.FILE_STORED, zlib.crc32(b"def"), -1, 3)
    batch = PackedBatch(b"abcdef", [_batch(["x"]).files[0], second])
    with pytest.raises(FileExistsError, match="destination of another file"):
        vesk_native.extract([batch], into=tmp_path / "t", library=lib)
    report = vesk_native.extract([batch], destination_of=lambda name: str(tmp_path / "u" / "same"),
                                 errors="report", library=lib)
    assert [(e.filename, e.errno) for e in report.failures] == [(str(tmp_path / "u" / "same"), 17)]
    assert (tmp_path / "u" / "same").read_bytes() == b"abc"


def test_an_existing_file_is_replaced_only_when_asked(lib, tmp_path):
    (tmp_path / "x").write_bytes(b"mine")
    with pytest.raises(FileExistsError, match="x: exists already"):
        vesk_native.extract([_batch(["x"])], into=tmp_path, library=lib)
    assert (tmp_path / "x").read_bytes() == b"mine" and temporaries(tmp_path) == []
    assert vesk_native.extract([_batch(["x"])], into=tmp_path, overwrite=True, library=lib).ok
    assert (tmp_path / "x").read_bytes() == b"abc"


def test_names_from_paths():
    assert name_of("/src/a/b.txt", "/src") == "a/b.txt"
    assert name_of(b"/src/a/\xff", "/src") == b"a/\xff"  # bytes stay bytes
    assert name_of("/src/a/../c", "/src/") == "c"
    assert name_of("back\\slash", None) == "back\\slash"  # an ordinary character on POSIX
    assert name_of("C:\\src\\x.", "c:/SRC", windows=True) == "x."
    assert name_of("C:\\src\\d\\aux.txt", None, windows=True) == "C:/src/d/aux.txt"
    for path, root in (("/other/a", "/src"), ("/src", "/src"), ("D:\\a", "C:\\a")):
        with pytest.raises(ValueError, match="does not lie inside the root"):
            name_of(path, root, windows=path.startswith("D:"))


@pytest.mark.parametrize("path, whole", [
    ("C:\\a\\x.", "\\\\?\\C:\\a\\x."),
    ("C:/a/aux.txt", "\\\\?\\C:\\a\\aux.txt"),
    ("C:\\a\\..\\b\\.\\c", "\\\\?\\C:\\b\\c"),
    ("rel\\y", "\\\\?\\D:\\work\\rel\\y"),
    ("\\top", "\\\\?\\D:\\top"),
    ("D:here", "\\\\?\\D:\\work\\here"),
    ("E:there", "\\\\?\\E:\\there"),
    ("\\\\server\\share\\f", "\\\\?\\UNC\\server\\share\\f"),
    ("\\\\?\\C:\\kept as it is.", "\\\\?\\C:\\kept as it is."),
])
def test_windows_paths_are_handed_over_whole_in_their_extended_form(path, whole):
    assert native_path(path, windows=True, cwd="D:\\work") == whole
    assert native_path(path, windows=False) == path


def test_windows_destinations_are_one_file_whatever_their_case():
    assert destination_key("C:\\Out\\Readme.TXT", windows=True) == destination_key("c:/out/README.txt", windows=True)
    assert destination_key("/out/Readme", windows=False) != destination_key("/out/readme", windows=False)
