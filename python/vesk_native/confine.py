"""Folders held on the way to every member that extract writes, so that nothing
planted in DEST (a symbolic link, a junction) can take a write outside it.

On POSIX each folder is opened from DEST down, one part at a time, with
O_NOFOLLOW, and every later call names its member relative to the held folder
(``dir_fd``); the library is handed ``/proc/self/fd/N/member``, which the
system resolves through the held folder, never through a name. Where there is
no ``/proc/self/fd`` (and on Windows, where ``os`` has no ``dir_fd`` and the
library opens by path) each folder on the way is looked at before the member
is written and refused when it is a link or a reparse point; a folder swapped
for a link between that look and the write is the window that remains.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from typing import Dict, Optional, Protocol, Sequence, Tuple

from ._convert import IS_WINDOWS
from .errors import ExtractError, OutsideDestinationError
from .names import native_path

O_BINARY = getattr(os, "O_BINARY", 0)
O_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
O_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_REPARSE_POINT = getattr(stat, "FILE_ATTRIBUTE_REPARSE_POINT", 0x400)
CACHE_MOST = 64  # held folders kept open between members, and the most one write call uses


class _Metadata(Protocol):
    """What give_metadata reads of a place."""

    @property
    def mode(self) -> Optional[int]: ...

    @property
    def mtime_ns(self) -> Optional[int]: ...

    @property
    def owner(self) -> Optional[Tuple[Optional[int], Optional[int], Optional[str], Optional[str]]]: ...


class Folder:
    """A folder reached on the way to a member: every call names a member in it."""

    def __init__(self, path: str, descriptor: Optional[int]) -> None:
        self.path = path                # as shown to the user
        self.descriptor = descriptor    # held, on POSIX; None: reached by path, looked at first

    def library_path(self, leaf: str) -> str:
        """The member's path as the library is handed it."""
        if self.descriptor is not None:
            return f"/proc/self/fd/{self.descriptor}/{leaf}"
        return native_path(os.path.join(self.path, leaf))

    def at(self, leaf: str) -> str:
        """The member's path for a call that takes ``dir_fd=self.descriptor``."""
        return leaf if self.descriptor is not None else native_path(os.path.join(self.path, leaf))

    def open(self, leaf: str, flags: int, mode: int = 0o666) -> int:
        return os.open(self.at(leaf), flags | O_NOFOLLOW | O_BINARY, mode, dir_fd=self.descriptor)

    def stat(self, leaf: str) -> os.stat_result:
        return os.stat(self.at(leaf), dir_fd=self.descriptor, follow_symlinks=False)

    def exists(self, leaf: str) -> bool:
        try:
            self.stat(leaf)
        except FileNotFoundError:
            return False
        return True

    def unlink(self, leaf: str) -> None:
        try:
            os.unlink(self.at(leaf), dir_fd=self.descriptor)
        except OSError:
            pass

    def link(self, source: str, target: str) -> None:
        self.link_from(self, source, target)

    def rename(self, source: str, target: str, replace: bool) -> None:
        move = os.replace if replace else os.rename
        move(self.at(source), self.at(target), src_dir_fd=self.descriptor, dst_dir_fd=self.descriptor)

    def symlink(self, target: str, leaf: str, to_folder: bool = False) -> None:
        os.symlink(target, self.at(leaf), target_is_directory=to_folder, dir_fd=self.descriptor)

    def set_link_time(self, leaf: str, mtime_ns: int) -> None:
        if os.utime in os.supports_follow_symlinks and (self.descriptor is None or os.utime in os.supports_dir_fd):
            os.utime(self.at(leaf), ns=(mtime_ns, mtime_ns), dir_fd=self.descriptor, follow_symlinks=False)

    def link_from(self, source: "Folder", leaf: str, target: str) -> None:
        """A second name `target` here for the file `leaf` of `source`."""
        if self.descriptor is None or source.descriptor is None:  # by path: Windows has no linkat
            os.link(native_path(os.path.join(source.path, leaf)), native_path(os.path.join(self.path, target)))
        else:
            os.link(leaf, target, src_dir_fd=source.descriptor, dst_dir_fd=self.descriptor, follow_symlinks=False)

    def held(self) -> "Folder":
        """A copy that stays open when this one is closed (a chunked file's folder)."""
        return Folder(self.path, None if self.descriptor is None else os.dup(self.descriptor))

    def close(self) -> None:
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None


def _proc_fd_works(descriptor: int) -> bool:
    return os.path.isdir(f"/proc/self/fd/{descriptor}")


class Confinement:
    """DEST, held for the call, and the folders under it reached without following links."""

    def __init__(self, root: Optional[str], windows: bool = IS_WINDOWS) -> None:
        self.root = root or ""
        self.windows = windows
        self.opened = False
        self.descriptor: Optional[int] = None
        self.cache: Dict[Tuple[str, ...], Folder] = {}

    def open_root(self) -> None:
        """DEST, made when missing, held from the first member on; an error here is each member's."""
        os.makedirs(native_path(self.root, self.windows), exist_ok=True)
        if not self.windows:
            descriptor = os.open(self.root, os.O_RDONLY | O_DIRECTORY)
            if _proc_fd_works(descriptor):
                self.descriptor = descriptor
            else:
                os.close(descriptor)
        self.opened = True

    def close(self) -> None:
        for folder in self.cache.values():
            folder.close()
        self.cache.clear()
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None

    def reach(self, parts: Sequence[str], shown: str, make: bool) -> Folder:
        """The folder DEST/parts, its missing parts made when `make`; refused with
        OutsideDestinationError (ELOOP) when a part is a link, ExtractError
        (ENOTDIR) when it is a file, each naming `shown`."""
        key = tuple(parts)
        found = self.cache.get(key)
        if found is not None:
            return found
        if not self.opened:
            self.open_root()
        if self.descriptor is None:
            folder = self._reach_by_path(key, shown, make)
        else:
            folder = self._reach_held(key, shown, make)
        self.cache[key] = folder
        return folder

    def reach_path(self, path: str) -> Folder:
        """A folder that the caller named by its path (``destination_of``), made when missing."""
        key = ("\0", path)
        found = self.cache.get(key)
        if found is None:
            found = self.cache[key] = folder_by_path(path)
        return found

    def trim(self) -> None:
        """Closes the folders held since the last trim when they are many; none may be in use."""
        if len(self.cache) > CACHE_MOST:
            for old in self.cache.values():
                old.close()
            self.cache.clear()

    def _reach_held(self, parts: Tuple[str, ...], shown: str, make: bool) -> Folder:
        assert self.descriptor is not None
        start = 0
        for cut in range(len(parts) - 1, 0, -1):  # from the deepest folder already held
            if parts[:cut] in self.cache:
                start = cut
                break
        held = self.cache[parts[:start]] if start else None
        current = self.descriptor if held is None else held.descriptor
        assert current is not None
        owned = False
        try:
            for i in range(start, len(parts)):
                part = parts[i]
                try:
                    following = os.open(part, os.O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir_fd=current)
                except FileNotFoundError:
                    if not make:
                        raise
                    try:
                        os.mkdir(part, 0o777, dir_fd=current)
                    except FileExistsError:
                        pass  # made meanwhile: opened as it is
                    following = self._open_part(part, current, parts[:i + 1], shown)
                except OSError as error:
                    if error.errno not in (errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
                        raise
                    following = self._open_part(part, current, parts[:i + 1], shown)
                if owned:
                    os.close(current)
                current, owned = following, True
        except BaseException:
            if owned:
                os.close(current)
            raise
        if not owned:
            current = os.dup(current)
        return Folder(os.path.join(self.root, *parts), current)

    def _open_part(self, part: str, parent: int, parts: Tuple[str, ...], shown: str) -> int:
        try:
            return os.open(part, os.O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir_fd=parent)
        except OSError as error:
            if error.errno not in (errno.ELOOP, errno.ENOTDIR, errno.EMLINK):
                raise
            info = os.stat(part, dir_fd=parent, follow_symlinks=False)
            raise self._refusal(info, parts, shown) from None

    def _refusal(self, info: os.stat_result, parts: Tuple[str, ...], shown: str) -> ExtractError:
        where = "/".join(parts)
        if stat.S_ISLNK(info.st_mode) or getattr(info, "st_file_attributes", 0) & _REPARSE_POINT:
            return OutsideDestinationError(shown, f"refused: its folder {where!r} is a symbolic link or a "
                                                  f"junction, which extract does not follow", errno.ELOOP)
        return ExtractError(shown, f"cannot be created: its folder {where!r} is not a folder", errno.ENOTDIR)

    def _reach_by_path(self, parts: Tuple[str, ...], shown: str, make: bool) -> Folder:
        path = self.root
        for i, part in enumerate(parts):
            path = os.path.join(path, part)
            try:
                info = os.lstat(native_path(path))
            except FileNotFoundError:
                if not make:
                    raise
                try:
                    os.mkdir(native_path(path))
                except FileExistsError:
                    pass
                info = os.lstat(native_path(path))
            if not stat.S_ISDIR(info.st_mode) or getattr(info, "st_file_attributes", 0) & _REPARSE_POINT:
                raise self._refusal(info, parts[:i + 1], shown)
        return Folder(path, None)


def folder_by_path(path: str) -> Folder:
    try:
        os.makedirs(native_path(path), exist_ok=True)
    except FileExistsError:  # a file stands where a folder must go
        raise OSError(errno.ENOTDIR, f"its folder could not be made: {os.strerror(errno.ENOTDIR)}") from None
    if IS_WINDOWS:
        return Folder(path, None)
    descriptor = os.open(path, os.O_RDONLY | O_DIRECTORY)
    if not _proc_fd_works(descriptor):
        os.close(descriptor)
        return Folder(path, None)
    return Folder(path, descriptor)


def give_metadata(folder: Folder, leaf: Optional[str], place: "_Metadata", owners: bool) -> None:
    """Gives the file `leaf` of `folder` (or, with None, the folder itself) the
    owner, mode and modification time that `place` carries, through a
    descriptor opened without following links where the system has them."""
    if place.mode is None and place.mtime_ns is None and not (owners and place.owner):
        return
    if IS_WINDOWS or (folder.descriptor is None and leaf is None):
        path = native_path(folder.path if leaf is None else os.path.join(folder.path, leaf))
        if place.mode is not None:
            os.chmod(path, place.mode)
        if place.mtime_ns is not None:
            os.utime(path, ns=(place.mtime_ns, place.mtime_ns))
        return
    if leaf is None:
        assert folder.descriptor is not None
        descriptor = os.dup(folder.descriptor)
    else:
        descriptor = folder.open(leaf, os.O_RDONLY)
    try:
        if sys.platform != "win32" and owners and place.owner is not None:
            uid, gid = owner_ids(place.owner)
            os.chown(descriptor, uid, gid)
        if place.mode is not None:
            os.chmod(descriptor, place.mode)
        if place.mtime_ns is not None:
            os.utime(descriptor, ns=(place.mtime_ns, place.mtime_ns))
    finally:
        os.close(descriptor)


def owner_ids(owner: Tuple[Optional[int], Optional[int], Optional[str], Optional[str]]) -> Tuple[int, int]:
    """The owner and group to give: by name where this system knows the name, else by number (-1: keep)."""
    uid, gid, user, group = owner
    if sys.platform != "win32":
        import grp
        import pwd
        try:
            uid = pwd.getpwnam(user).pw_uid if user else uid
        except KeyError:
            pass
        try:
            gid = grp.getgrnam(group).gr_gid if group else gid
        except KeyError:
            pass
    return (-1 if uid is None else uid), (-1 if gid is None else gid)


_NO_LINKS = {errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EXDEV, errno.EMLINK, errno.ENOSYS}


def move_into_place(folder: Folder, temp: str, leaf: str, overwrite: bool, windows: bool = IS_WINDOWS) -> None:
    """Renames a whole, checked file to its final name in `folder`; without
    `overwrite` an existing file (or link) there raises FileExistsError and stays."""
    if overwrite:
        folder.rename(temp, leaf, replace=True)
    elif windows:
        folder.rename(temp, leaf, replace=False)  # never replaces there
    else:
        try:
            folder.link(temp, leaf)
        except OSError as error:
            if error.errno not in _NO_LINKS:
                raise
            # No hard links on this file system: a file made at `leaf` between
            # this look and the rename would be replaced.
            if folder.exists(leaf):
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), os.path.join(folder.path, leaf)
                                      ) from None
            folder.rename(temp, leaf, replace=False)
            return
        folder.unlink(temp)
