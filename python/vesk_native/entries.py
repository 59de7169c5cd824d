"""Entries of a tree: what ``walk`` finds under a folder, and the metadata that
pack records of each entry from its lstat."""

from __future__ import annotations

import os
import stat
import sys
from typing import Any, Dict, List, Optional, Tuple, Union

from ._convert import PathArg
from .names import Name

#: What pack takes: a path (named as ``root`` says) or a (path, name) pair.
Entry = Union[PathArg, Tuple[PathArg, Name]]

_REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)
_users: Dict[int, Optional[str]] = {}
_groups: Dict[int, Optional[str]] = {}


def walk(root: PathArg, *, name: Optional[Name] = None) -> List[Tuple[PathArg, Name]]:
    """The entries of the tree at `root` as (path, name) pairs, as ``tarfile.add``
    takes a tree: `root` itself first (named `name`, by default its last part),
    then each folder's entries in sorted order, a folder before what it holds.
    Symbolic links are entries, never followed; so are empty folders. A bytes
    root gives bytes paths and names."""
    top = os.fspath(root)
    if name is None:
        name = os.path.basename(os.path.normpath(top)) or top
    found: List[Tuple[PathArg, Name]] = []
    _walk_into(top, name, found)
    return found


def _walk_into(path: Union[str, bytes], name: Name, found: List[Tuple[PathArg, Name]]) -> None:
    found.append((path, name))
    if kind_of(os.lstat(path)) != "folder":
        return  # a link or a junction is an entry, never a way in
    separator: Name = b"/" if isinstance(name, bytes) else "/"
    for child in sorted(os.listdir(path)):
        child_name = name + separator + child  # type: ignore[operator]
        _walk_into(os.path.join(path, child), child_name, found)  # type: ignore[arg-type]


def metadata_of(info: os.stat_result) -> Dict[str, Any]:
    """The fields of a PackedFile that an lstat gives: mode, time, owners."""
    if sys.platform == "win32":
        return {"mode": stat.S_IMODE(info.st_mode), "mtime_ns": info.st_mtime_ns}
    return {"mode": stat.S_IMODE(info.st_mode), "mtime_ns": info.st_mtime_ns, "uid": info.st_uid,
            "gid": info.st_gid, "uname": _user(info.st_uid), "gname": _group(info.st_gid)}


def kind_of(info: os.stat_result) -> Optional[str]:
    """The entry kind of an lstat: "file", "folder" or "symlink"; None for anything else."""
    if stat.S_ISREG(info.st_mode):
        return "file"
    if stat.S_ISDIR(info.st_mode):
        # A junction (a reparse point that is not a symbolic link) is refused: it is not followed.
        return None if getattr(info, "st_file_attributes", 0) & _REPARSE_POINT else "folder"
    if stat.S_ISLNK(info.st_mode):
        return "symlink"
    return None


def _user(uid: int) -> Optional[str]:
    if uid not in _users:
        _users[uid] = None
        if sys.platform != "win32":
            import pwd
            try:
                _users[uid] = pwd.getpwuid(uid).pw_name
            except KeyError:
                pass
    return _users[uid]


def _group(gid: int) -> Optional[str]:
    if gid not in _groups:
        _groups[gid] = None
        if sys.platform != "win32":
            import grp
            try:
                _groups[gid] = grp.getgrgid(gid).gr_name
            except KeyError:
                pass
    return _groups[gid]
