"""extract: packed batches written back, one batch at a time.

``extract`` keeps no batch once it is written. Every file is written under a
temporary name in its destination folder and moved into place only once it is
whole and checked, so no file stands half-written under its final name. A
duplicate is written from its first copy's file, written earlier in the same
call: opened without following links, its identity compared with the stat taken
right after it was written, its CRC-32 checked. Filtered files are decoded, and
duplicates read back, in one scratch area no larger than the largest batch.
"""

from __future__ import annotations

import errno
import os
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Set, Tuple

from ._convert import PathArg, ReadableBuffer, has_surrogate, path_text
from .errors import ExtractError
from .library import Library, library_or_shared
from .names import native_path
from .options import (CancelFlag, ErrorMode, ExtractReport, Progress, ProgressCallback, check_errors_mode,
                      stop_if_cancelled)
from .placing import (O_BINARY, O_NOFOLLOW, Destination, Placer, move_into_place, read_into, remove,
                      temporary_beside, write_all)
from .records import PackedBatch, PackedChunk, PackedFile, batch_totals, one_at_a_time
from .results import ReadStatus, WriteBatchResult, WriteResult

# A write_batch call of fewer files stops at the first failure in index order.
_IN_ORDER = 15
_SCRATCH_FLOOR = 64 << 10


def extract(batches: Iterable[PackedBatch], into: Optional[PathArg] = None, *,
            destination_of: Optional[Callable[[str], Destination]] = None,
            folders: Iterable[str] = (), overwrite: bool = False,
            progress: Optional[ProgressCallback] = None, cancel: Optional[CancelFlag] = None,
            errors: ErrorMode = "raise", library: Optional[Library] = None) -> ExtractReport:
    """Writes packed batches back, taking them one at a time.

    into            the folder to extract into: each file goes to `into` joined
                    with its name's parts. A name that is empty, absolute, has a
                    '..' part, a drive or a NUL (and on Windows ':', '<>"|?*', a
                    part ending in a dot or a space, a device name) is refused.
    destination_of  instead of `into`: destination_of(name) is the file's path.
    folders         names of folders to make as well (empty ones), placed alike.
    overwrite       replace existing files; by default an existing file is left
                    as it is and reported (FileExistsError).
    progress        progress(Progress) after each batch.
    cancel          anything with is_set(): checked before every batch, chunk and
                    piece of a large duplicate; when set, Cancelled is raised.
    errors          "raise" (default): the first failing file raises ExtractError;
                    "report": every other file is written, failures are returned.

    A destination given to an earlier file of the call is refused. What stays
    on disk after a failure or a cancel: the files completed so far, and no
    file under its final name that is not whole and checked.
    """
    raising = check_errors_mode(errors)
    if (into is None) == (destination_of is None):
        raise TypeError("extract needs exactly one of into= and destination_of=")
    if into is not None and callable(into):
        raise TypeError("into is a folder; pass a function as destination_of=")
    placer = Placer(None if into is None else path_text(into), destination_of)
    worker = _Extractor(library_or_shared(library), placer, overwrite, raising, progress, cancel,
                        batch_totals(batches))
    try:
        worker.make_folders(worker.folders(folders))
        for batch in one_at_a_time(batches):
            stop_if_cancelled(cancel, "extract")
            worker.extract(batch)
            del batch  # not held while the next one is made
        worker.end()
    finally:
        worker.clean_up()
    return worker.report()


class _Written(NamedTuple):
    """A file written in this call, as its stat said right after the write."""

    native: str
    identity: Tuple[int, ...]
    size: int
    crc: int


def _identity(info: os.stat_result) -> Tuple[int, ...]:
    """What must stay the same of a written file for it to be read back as a first copy."""
    return info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


class _Write(NamedTuple):
    file: PackedFile
    final: str
    temp: str
    offset: int     # where its bytes lie in the buffer it is written from
    crc: int


class _Partial:
    """A chunked file being written under its temporary name."""

    def __init__(self, file: PackedFile, final: str, temp: str, descriptor: int) -> None:
        self.file = file
        self.final = final
        self.temp = temp
        self.descriptor = descriptor
        self.next_index = 0
        self.done = 0
        self.crc = 0


class _Extractor:
    def __init__(self, library: Library, placer: Placer, overwrite: bool, raising: bool,
                 progress: Optional[ProgressCallback], cancel: Optional[CancelFlag],
                 totals: Tuple[Optional[int], Optional[int]]) -> None:
        self.library = library
        self.placer = placer
        self.overwrite = overwrite
        self.raising = raising
        self.progress = progress
        self.cancel = cancel
        self.files_total, self.bytes_total = totals
        self.made: Set[str] = set()
        self.written: Dict[int, _Written] = {}
        self.partials: Dict[int, _Partial] = {}
        self.temps: Set[str] = set()       # temporary files that may exist, removed at the end
        self.skipped: Set[int] = set()     # files refused or failed: their chunks are passed over
        self.failures: List[ExtractError] = []
        self.scratch = bytearray()
        self.limit = _SCRATCH_FLOOR
        self.files = 0
        self.bytes = 0
        self.last_path: Optional[str] = None

    def report(self) -> ExtractReport:
        return ExtractReport(self.files, self.bytes, tuple(self.failures))

    def folders(self, names: Iterable[str]) -> List[str]:
        """The folders asked for, each as a path inside which make_folders makes it."""
        found = []
        for name in names:
            try:
                found.append(os.path.join(self.placer.folder(name), ""))
            except ExtractError as error:
                self.fail(error)
        return found

    def fail(self, error: ExtractError, file_id: Optional[int] = None) -> None:
        if file_id is not None:
            self.skipped.add(file_id)
        if self.raising:
            raise error
        self.failures.append(error)

    # ---- one batch ---------------------------------------------------------

    def extract(self, batch: PackedBatch) -> None:
        self.limit = max(self.limit, batch.packed)
        plain: List[_Write] = []
        filtered: List[_Write] = []
        duplicates: List[Tuple[PackedFile, str]] = []
        starting: List[Tuple[PackedFile, str]] = []
        for file in batch.files:
            if file.status == ReadStatus.FILE_NOT_READ:
                self.abandon(file.file_id)  # pack gave up on it: nothing to write, no chunk to wait for
                continue
            try:
                final = self.placer.place(file.text_name)
            except ExtractError as error:
                self.fail(error, file.file_id)
                continue
            if file.chunked:
                starting.append((file, final))
            elif file.stored:
                write = _Write(file, final, temporary_beside(final), file.offset or 0, file.crc)
                (filtered if file.filtered else plain).append(write)
            elif file.status == ReadStatus.FILE_DUPLICATE:
                duplicates.append((file, final))
        self.make_folders(f for _, f in starting + duplicates)
        self.make_folders(w.final for w in plain + filtered)
        for file, final in starting:
            self.start_partial(file, final)
        self.write_group(plain, lambda group: (batch.buffer, [w.offset for w in group]), decode=False)
        self.write_group(filtered, lambda group: self.copy_to_scratch(batch.data, group), decode=True)
        for chunk in batch.chunks:
            self.append_chunk(batch, chunk)
        self.write_duplicates(duplicates)
        if self.progress is not None:
            self.progress(Progress(self.files, self.files_total, self.bytes, self.bytes_total, self.last_path))

    def make_folders(self, finals: Iterable[str]) -> None:
        new = sorted({os.path.dirname(f) for f in finals} - self.made - {""})
        if not new:
            return
        # A name with a lone surrogate (bytes that are not UTF-8, as os.fsdecode
        # reads them) cannot reach the library; the system takes it from here.
        odd = [f for f in new if has_surrogate(f)]
        self.library.create_dirs([native_path(f) for f in new if f not in odd])
        for folder in odd:
            try:
                os.makedirs(native_path(folder), exist_ok=True)
            except OSError:
                pass  # the write into it reports why
        self.made.update(new)

    def scratch_view(self, size: int) -> memoryview:
        if len(self.scratch) < size:
            self.scratch = bytearray(size)
        return memoryview(self.scratch)

    def copy_to_scratch(self, data: memoryview, group: List[_Write]) -> Tuple[ReadableBuffer, List[int]]:
        """The group's slices side by side in scratch memory, to be decoded there."""
        view = self.scratch_view(sum(w.file.size for w in group))
        offsets = []
        place = 0
        for w in group:
            view[place:place + w.file.size] = data[w.offset:w.offset + w.file.size]
            offsets.append(place)
            place += w.file.size
        return self.scratch, offsets

    # ---- files through write_batch -----------------------------------------

    def write_group(self, writes: List[_Write], source: Callable[[List[_Write]], Tuple[ReadableBuffer, List[int]]],
                    decode: bool) -> None:
        """Writes the files, each under its temporary name, then moves each into
        place; after a failure the rest go in calls small enough to stop in order."""
        pending = list(writes)
        in_order = False
        while pending:
            group = pending[:_IN_ORDER] if in_order else pending
            buffer, offsets = source(group)
            self.temps.update(w.temp for w in group)
            outcome = self.library.write_batch(
                [native_path(w.temp) for w in group], [w.file.size for w in group], offsets,
                [w.crc for w in group], buffer, filter_flags=[decode] * len(group))
            if outcome.ok:
                done, retry = group, []
            else:
                failed = outcome.failed_index
                if len(group) <= _IN_ORDER:
                    done, retry = group[:failed], group[failed + 1:]
                else:
                    in_order = True
                    done, retry = [], group[:failed] + group[failed + 1:]
            for w in done:
                self.finish(w)
            if not outcome.ok:
                self.write_failed(group[outcome.failed_index], outcome, buffer,
                                  offsets[outcome.failed_index], decode)
            pending = retry + pending[len(group):]

    def finish(self, w: _Write) -> None:
        self.place_written(w.file, w.final, w.temp, w.crc)

    def place_written(self, file: PackedFile, final: str, temp: str, crc: int) -> None:
        """Moves the whole, checked temporary file to `final` and takes its stat there."""
        native_temp, native_final = native_path(temp), native_path(final)
        try:
            written = os.stat(native_temp)
            move_into_place(native_temp, native_final, self.overwrite)
        except OSError as error:
            remove(native_temp)
            self.temps.discard(temp)
            reason = "exists already; not replaced" if error.errno == errno.EEXIST else \
                (error.strerror or str(error))
            self.fail(ExtractError(final, reason, error.errno), file.file_id)
            return
        self.temps.discard(temp)
        self.files += 1
        self.bytes += file.size
        self.last_path = final
        try:
            placed = os.stat(native_final, follow_symlinks=False)
        except OSError:
            return  # gone already: no duplicate is read back from it
        if (placed.st_dev, placed.st_ino) == (written.st_dev, written.st_ino):
            self.written[file.file_id] = _Written(native_final, _identity(placed), file.size, crc)

    def write_failed(self, w: _Write, outcome: WriteBatchResult, buffer: ReadableBuffer, offset: int,
                     decode: bool) -> None:
        """Finds the cause the library's result leaves out, by the system's own calls."""
        temp = native_path(w.temp)
        if outcome.result == WriteResult.WRITE_CRC_MISMATCH:
            remove(temp)
            self.temps.discard(w.temp)
            self.fail(ExtractError(w.final, f"its bytes do not match their CRC-32 (expected "
                                            f"{w.crc:08x}, found {outcome.actual_crc:08x}); "
                                            f"not written"), w.file.file_id)
            return
        # The library could not create the file or write it whole: the same
        # bytes, checked again, are written here, where the system's own error
        # is seen (EACCES, ENOSPC, EDQUOT, EIO, ENAMETOOLONG ...). A name that the
        # library's UTF-16 paths cannot carry is written this way.
        data = self.bytes_of(buffer, offset, w, decode)
        if data is None:
            self.fail(ExtractError(w.final, "its bytes do not match their CRC-32; not written"), w.file.file_id)
            return
        folder = os.path.dirname(temp)
        try:
            if outcome.result == WriteResult.WRITE_OPEN_FAILED and folder and not os.path.isdir(folder):
                try:
                    os.makedirs(folder)
                except OSError as error:
                    number = errno.ENOTDIR if error.errno == errno.EEXIST else error.errno  # a file stands there
                    raise OSError(number, f"its folder could not be made: {os.strerror(number) if number else error}"
                                  ) from None
            descriptor = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | O_BINARY, 0o666)
            try:
                write_all(descriptor, memoryview(data))
            finally:
                os.close(descriptor)
        except OSError as error:
            remove(temp)
            self.temps.discard(w.temp)
            opening = "cannot be created: " if outcome.result == WriteResult.WRITE_OPEN_FAILED else ""
            self.fail(ExtractError(w.final, opening + (error.strerror or str(error)), error.errno), w.file.file_id)
            return
        self.finish(w)

    def bytes_of(self, buffer: ReadableBuffer, offset: int, w: _Write, decode: bool) -> Optional[bytes]:
        """The file's verified bytes (its slice may have been decoded in place or not); None if none verify."""
        data = bytes(memoryview(buffer).cast("B")[offset:offset + w.file.size])
        if decode and self.library.fast_crc32(data) != w.crc:
            copy = bytearray(data)
            self.library.native_pe_bcj(copy, False)
            data = bytes(copy)
        return data if self.library.fast_crc32(data) == w.crc else None

    # ---- chunked files -----------------------------------------------------

    def start_partial(self, file: PackedFile, final: str) -> None:
        temp = temporary_beside(final)
        try:
            descriptor = os.open(native_path(temp), os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_BINARY, 0o666)
        except OSError as error:
            self.fail(ExtractError(final, f"cannot be created: {error.strerror or error}", error.errno),
                      file.file_id)
            return
        self.temps.add(temp)
        self.partials[file.file_id] = _Partial(file, final, temp, descriptor)

    def abandon(self, file_id: int) -> None:
        partial = self.partials.pop(file_id, None)
        if partial is not None:
            os.close(partial.descriptor)
            remove(native_path(partial.temp))
            self.temps.discard(partial.temp)
        self.skipped.add(file_id)

    def append_chunk(self, batch: PackedBatch, chunk: PackedChunk) -> None:
        stop_if_cancelled(self.cancel, "extract")
        partial = self.partials.get(chunk.file_id)
        if partial is None:
            if chunk.file_id not in self.skipped:
                self.fail(ExtractError(f"file {chunk.file_id}", "has a chunk but no record before it"),
                          chunk.file_id)
            return
        if chunk.number != partial.next_index or chunk.file_offset != partial.done:
            self.abandon(chunk.file_id)
            self.fail(ExtractError(partial.final, f"its chunk {chunk.number} comes out of order"), chunk.file_id)
            return
        data = batch.data[chunk.data_offset:chunk.data_offset + chunk.length]
        try:
            write_all(partial.descriptor, data)
        except OSError as error:
            self.abandon(chunk.file_id)
            self.fail(ExtractError(partial.final, error.strerror or str(error), error.errno), chunk.file_id)
            return
        partial.crc = self.library.fast_crc32(data, partial.crc)
        partial.done += chunk.length
        partial.next_index += 1
        if chunk.crc is not None:
            self.end_partial(partial, chunk.crc)

    def end_partial(self, partial: _Partial, crc: int) -> None:
        file = partial.file
        del self.partials[file.file_id]
        os.close(partial.descriptor)
        if partial.done != file.size or partial.crc != crc:
            remove(native_path(partial.temp))
            self.temps.discard(partial.temp)
            self.fail(ExtractError(partial.final, f"its chunks hold {partial.done} bytes of CRC-32 "
                                                  f"{partial.crc:08x}, not {file.size} of "
                                                  f"{crc:08x}; not written"), file.file_id)
            return
        self.place_written(file, partial.final, partial.temp, crc)

    # ---- duplicates, from their first copy's written file --------------------

    def write_duplicates(self, duplicates: List[Tuple[PackedFile, str]]) -> None:
        group: List[Tuple[_Write, _Written]] = []
        size = 0
        for file, final in duplicates:
            first = self.written.get(file.duplicate_of)
            if first is None:
                self.fail(ExtractError(final, f"is a duplicate of file {file.duplicate_of}, which was not "
                                              f"written before it in this extraction"), file.file_id)
                continue
            if (first.size, first.crc) != (file.size, file.crc):
                self.fail(ExtractError(final, f"is a duplicate of file {file.duplicate_of}, whose size or "
                                              f"CRC-32 is another"), file.file_id)
                continue
            write = _Write(file, final, temporary_beside(final), 0, file.crc)
            if file.size > self.limit:
                self.copy_large(write, first)
                continue
            if size + file.size > self.limit:
                self.write_read_back(group)
                group, size = [], 0
            group.append((write, first))
            size += file.size
        self.write_read_back(group)

    def write_read_back(self, group: List[Tuple[_Write, _Written]]) -> None:
        view = self.scratch_view(sum(w.file.size for w, _ in group))
        ready: List[_Write] = []
        place = 0
        for write, first in group:
            problem = self.read_back(first, view[place:place + write.file.size])
            if problem is not None:
                self.fail(ExtractError(write.final, problem.strerror, problem.errno), write.file.file_id)
                continue
            ready.append(write._replace(offset=place))
            place += write.file.size
        self.write_group(ready, lambda chosen: (self.scratch, [w.offset for w in chosen]), decode=False)

    def open_first(self, first: _Written) -> int:
        """The first copy's file opened for reading, if it is still the file written."""
        try:
            descriptor = os.open(first.native, os.O_RDONLY | O_NOFOLLOW | O_BINARY)
        except OSError as error:
            raise OSError(error.errno, f"its first copy {first.native!r} cannot be opened: "
                                       f"{error.strerror or error}") from None
        if _identity(os.fstat(descriptor)) != first.identity:
            os.close(descriptor)
            raise OSError(None, f"its first copy {first.native!r} was replaced or changed after it was written")
        return descriptor

    def read_back(self, first: _Written, into: memoryview) -> Optional[ExtractError]:
        """Reads a first copy's bytes into `into`; why not, when it cannot be trusted."""
        try:
            descriptor = self.open_first(first)
        except OSError as error:
            return ExtractError("", error.strerror or str(error), error.errno)
        try:
            done = 0
            while done < len(into):
                got = read_into(descriptor, into[done:])
                if not got:
                    break
                done += got
        except OSError as error:
            return ExtractError("", f"its first copy {first.native!r} could not be read: "
                                    f"{error.strerror or error}", error.errno)
        finally:
            os.close(descriptor)
        if done != len(into) or self.library.fast_crc32(into) != first.crc:
            return ExtractError("", f"its first copy {first.native!r} changed after it was written")
        return None

    def copy_large(self, write: _Write, first: _Written) -> None:
        """A duplicate of a chunked file: copied piece by piece to its temporary name."""
        native_temp = native_path(write.temp)
        try:
            source = self.open_first(first)
        except OSError as error:
            self.fail(ExtractError(write.final, error.strerror or str(error), error.errno), write.file.file_id)
            return
        self.temps.add(write.temp)
        try:
            target = os.open(native_temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | O_BINARY, 0o666)
            try:
                crc, done = self.copy_pieces(source, target, write.file.size)
            finally:
                os.close(target)
        except OSError as error:
            remove(native_temp)
            self.temps.discard(write.temp)
            self.fail(ExtractError(write.final, error.strerror or str(error), error.errno), write.file.file_id)
            return
        finally:
            os.close(source)
        if (done, crc) != (first.size, first.crc):
            remove(native_temp)
            self.temps.discard(write.temp)
            self.fail(ExtractError(write.final, f"its first copy {first.native!r} changed after it was "
                                                f"written"), write.file.file_id)
            return
        self.place_written(write.file, write.final, write.temp, write.crc)

    def copy_pieces(self, source: int, target: int, size: int) -> Tuple[int, int]:
        view = self.scratch_view(min(self.limit, max(size, 1)))[:min(self.limit, max(size, 1))]
        crc = done = 0
        while done < size:
            stop_if_cancelled(self.cancel, "extract")
            got = read_into(source, view[:min(len(view), size - done)])
            if not got:
                break
            write_all(target, view[:got])
            crc = self.library.fast_crc32(view[:got], crc)
            done += got
        return crc, done

    # ---- the end -------------------------------------------------------------

    def end(self) -> None:
        for file_id, partial in list(self.partials.items()):
            self.abandon(file_id)
            self.fail(ExtractError(partial.final, "its last chunk came in no batch; not written"), file_id)

    def clean_up(self) -> None:
        """After a failure, a cancel or the end: no temporary file stays."""
        for partial in self.partials.values():
            os.close(partial.descriptor)
        self.partials.clear()
        for temp in self.temps:
            remove(native_path(temp))
        self.temps.clear()
