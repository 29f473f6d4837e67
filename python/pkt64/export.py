"""pkt64.export: packet files as HDF5 files and zarr stores, for the tools
that read those (h5py, zarr, pandas, Dask, xarray) without pkt64::

    pkt64.to_hdf5("run.bin", "run.h5")
    pkt64.to_zarr("run.bin", "run.zarr")

A file is read batch by batch (pkt64.iter_read) and written as it is read,
so memory stays constant whatever the file's length: a batch's arrays and a
chunk of every column. The output is written to a temporary name in the
target's folder and renamed to the target once it is complete; on any
error, Ctrl-C included, it is removed and the target is left as it was.

The layout, the same in both (an HDF5 group is a zarr group, a dataset an
array)::

    /events             ax bx xe ay by ae be tof prompt  pkt_cnt_delta
    /elapsed_time       ms                               pkt_cnt_delta
    /horiz_bed_pos      hbp hbp_se                       pkt_cnt_delta
    /lost_event_tally   lost                             pkt_cnt_delta
    /gaps               offset bytes pkt_cnt ew1 ew2 resynced

Each kind is a group of one-dimensional columns of equal length (its
attribute ``rows``), in the types of pkt64's records (EVENT_DTYPE and the
tag dtypes: tof int16, prompt bool, and so on), in stream order, chunked
and compressed, each byte plane apart first (shuffle) so that the codec
sees the slowly changing high bytes together.

pkt_cnt is stored as its differences, ``pkt_cnt_delta``: the first row's is
its pkt_cnt, every other row's the difference from the row before. In a
run most events follow one another, so nearly every delta is 1, and the
column compresses to almost nothing where the pkt_cnt itself would take 8
bytes an event. The deltas are uint32, or uint64 when a difference needs
it (more than 4294967295 packets of other kinds between two rows of a
kind: then the whole column is uint64). pkt_cnt is their running sum::

    pkt_cnt = numpy.cumsum(group["pkt_cnt_delta"][:], dtype=numpy.uint64)

(with Dask, ``dask.array.from_zarr(path,
component="events/pkt_cnt_delta").cumsum(axis=0, dtype="u8")``). With
fields= the events hold only the fields asked for, and pkt_cnt_delta only
when "pkt_cnt" is one of them.

``gaps``, when reading with on_sync_error="recover", are the Gaps skipped,
one row each (the Gap's words as ew1 and ew2); empty otherwise.

The root's attributes say where the packets came from and how they
ended::

    pkt64_export      1, the version of this layout
    pkt64_version     the version of pkt64 that wrote it
    source_path       the source file's absolute path (a file only)
    source_size       its size in bytes, source_mtime_ns its modification
                      time in ns since the epoch and source_mtime the same
                      in ISO 8601, UTC (a regular file only)
    on_sync_error     how it was read: "stop", "raise" or "recover"
    end_kind          End.kind: "end_of_input" or "out_of_sync"
    end_pkt_cnt       End.pkt_cnt, the in-sync packets read
    end_fragment      End.fragment, bytes after the last whole packet
    end_offset, end_ew1, end_ew2
                      out_of_sync only: the bad packet's offset and words
    unrecognised      the count of tag packets of no known kind
    gaps              the number of gaps
    whole             True when the source was read to its end with no
                      fragment and no gap, as pkt64info says "whole"

The ``end_*`` attributes and ``whole`` are left out when the source is a Result
without an end (an iter_read batch but the last).

HDF5 needs Debian's python3-h5py; zarr python3-zarr and python3-numcodecs;
progress=True (a bar of the bytes read, on standard error) python3-tqdm.
Each is imported only when it is needed.
"""

import datetime
import errno
import os
import secrets
import shutil
import stat
from typing import Any, Iterator, Literal, Optional, Sequence, Union, cast

import numpy as np
from numpy.typing import NDArray

from . import _args, _progress
from ._types import Columns, End, Gap, PathLike, Result

__all__ = ["to_hdf5", "to_zarr", "LAYOUT_VERSION"]

#: The version of the layout, the root's attribute pkt64_export.
LAYOUT_VERSION = 1

#: The type of the pkt_cnt deltas, widened to _WIDE when one does not fit.
_DELTA_DTYPE = np.dtype("<u4")
_WIDE = np.dtype("<u8")

_KINDS = ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally")
_GAP_DTYPE = np.dtype([("offset", "<u8"), ("bytes", "<u8"), ("pkt_cnt", "<u8"), ("ew1", "<u4"), ("ew2", "<u4"),
                       ("resynced", "?")])

Source = Union[PathLike, Result, Columns]
OnSyncError = Literal["stop", "raise", "recover"]
Dtype = np.dtype[Any]


# ---------------------------------------------------------------- backends
#
# What the writer needs of a format: groups, resizable one-dimensional
# columns it appends to, attributes, and a column replaced by another.


class _Hdf5:
    def __init__(self, path: str, compression: Any, compression_opts: Any, shuffle: bool):
        import h5py

        self._file = h5py.File(path, "w")
        self._options = dict(compression=compression, compression_opts=compression_opts, shuffle=shuffle)
        self.root = self._file

    def group(self, name: str) -> Any:
        return self._file.create_group(name)

    def column(self, group: Any, name: str, dtype: Dtype, chunk_rows: int) -> Any:
        return group.create_dataset(name, shape=(0,), maxshape=(None,), dtype=dtype, chunks=(chunk_rows,),
                                    **self._options)

    @staticmethod
    def append(column: Any, values: NDArray[Any]) -> None:
        n = column.shape[0]
        column.resize((n + len(values),))
        column[n:] = values

    @staticmethod
    def replace(group: Any, name: str, new: str) -> None:
        del group[name]
        group.move(new, name)

    @staticmethod
    def set_attrs(node: Any, attrs: dict[str, Any]) -> None:
        node.attrs.update(attrs)

    def close(self, complete: bool) -> None:
        self._file.close()


class _Zarr:
    def __init__(self, path: str, compressor: Any):
        import numcodecs
        import zarr

        if isinstance(compressor, str) and compressor == "default":
            compressor = numcodecs.Blosc(cname="zstd", clevel=1, shuffle=numcodecs.Blosc.SHUFFLE)
        self._zarr, self._compressor = zarr, compressor
        self._store = zarr.DirectoryStore(path)
        self.root = zarr.group(store=self._store, overwrite=True)

    def group(self, name: str) -> Any:
        return self.root.create_group(name)

    def column(self, group: Any, name: str, dtype: Dtype, chunk_rows: int) -> Any:
        column = group.create_dataset(name, shape=(0,), chunks=(chunk_rows,), dtype=dtype,
                                      compressor=self._compressor)
        # The dimension's name, as xarray reads it from a zarr store.
        column.attrs["_ARRAY_DIMENSIONS"] = [group.basename]
        return column

    @staticmethod
    def append(column: Any, values: NDArray[Any]) -> None:
        column.append(values)

    @staticmethod
    def replace(group: Any, name: str, new: str) -> None:
        del group[name]
        group.move(new, name)

    @staticmethod
    def set_attrs(node: Any, attrs: dict[str, Any]) -> None:
        node.attrs.update(attrs)

    def close(self, complete: bool) -> None:
        if complete:
            # All metadata in one key, for readers over slow stores.
            self._zarr.consolidate_metadata(self._store)


# ---------------------------------------------------------------- columns


class _Column:
    """One column, written a whole chunk at a time (only the last chunk is
    short), so that no chunk is ever compressed twice."""

    def __init__(self, sink: Any, group: Any, name: str, dtype: Dtype, chunk_rows: int):
        self.sink, self.group, self.name, self.chunk_rows = sink, group, name, chunk_rows
        self.column = sink.column(group, name, dtype, chunk_rows)
        self.buf = np.empty(chunk_rows, dtype)
        self.fill = 0

    def add(self, values: NDArray[Any]) -> None:
        i, n = 0, len(values)
        while i < n:
            take = min(n - i, self.chunk_rows - self.fill)
            if self.fill == 0 and take == self.chunk_rows:
                self.sink.append(self.column, values[i:i + take])
            else:
                self.buf[self.fill:self.fill + take] = values[i:i + take]
                self.fill += take
                if self.fill == self.chunk_rows:
                    self.flush()
            i += take

    def flush(self) -> None:
        if self.fill:
            self.sink.append(self.column, self.buf[:self.fill])
            self.fill = 0

    def widen(self, dtype: Dtype) -> None:
        """The column in the wider `dtype` from now on: what is written is
        copied into a new column a chunk at a time, which takes the old
        one's place."""
        new = _Column(self.sink, self.group, self.name + "_wide", dtype, self.chunk_rows)
        old = self.column
        for start in range(0, old.shape[0], self.chunk_rows):
            new.add(old[start:start + self.chunk_rows])
        new.add(self.buf[:self.fill])
        self.sink.replace(self.group, self.name, new.name)
        self.column, self.buf, self.fill = self.group[self.name], new.buf, new.fill


class _Deltas(_Column):
    """pkt_cnt as the differences from the row before (from 0 for the first
    row), in _DELTA_DTYPE while every one fits."""

    def __init__(self, sink: Any, group: Any, chunk_rows: int):
        super().__init__(sink, group, "pkt_cnt_delta", _DELTA_DTYPE, chunk_rows)
        self.last = np.uint64(0)

    def add(self, values: NDArray[Any]) -> None:
        if not len(values):
            return
        pkt_cnt = np.asarray(values, dtype=np.uint64)
        # Differences modulo 2**64: their running sum in uint64 gives every
        # pkt_cnt back, whatever the order.
        deltas = np.diff(pkt_cnt, prepend=self.last)
        self.last = pkt_cnt[-1]
        if self.buf.dtype != _WIDE and deltas.max() > np.iinfo(self.buf.dtype).max:
            self.widen(_WIDE)
        super().add(deltas.astype(self.buf.dtype))


class _Writer:
    """The columns of every kind, fed batch by batch."""

    def __init__(self, sink: Any, event_fields: Sequence[str], chunk_rows: int):
        from . import ELAPSED_TIME_DTYPE, EVENT_DTYPE, HORIZ_BED_POS_DTYPE, LOST_EVENT_TALLY_DTYPE

        dtypes = dict(zip(_KINDS, (EVENT_DTYPE, ELAPSED_TIME_DTYPE, HORIZ_BED_POS_DTYPE, LOST_EVENT_TALLY_DTYPE)))
        self.sink, self.chunk_rows = sink, chunk_rows
        self.groups: dict[str, Any] = {}
        self.columns: dict[str, dict[str, _Column]] = {}
        self.rows = dict.fromkeys(_KINDS, 0)
        for kind in _KINDS:
            names = event_fields if kind == "events" else dtypes[kind].names or ()
            group = self.groups[kind] = sink.group(kind)
            cols = self.columns[kind] = {}
            for n in names:
                if n == "pkt_cnt":
                    cols[n] = _Deltas(sink, group, chunk_rows)
                else:
                    cols[n] = _Column(sink, group, n, dtypes[kind][n], chunk_rows)

    def add(self, batch: Union[Result, Columns]) -> None:
        for kind in _KINDS:
            part = getattr(batch, kind)
            rows = len(part) if isinstance(part, np.ndarray) else _dict_rows(part)
            for n, col in self.columns[kind].items():
                col.add(part[n])
            self.rows[kind] += rows

    def finish(self, gaps: Sequence[Gap], attrs: dict[str, Any]) -> None:
        for kind in _KINDS:
            for col in self.columns[kind].values():
                col.flush()
            self.sink.set_attrs(self.groups[kind], {"rows": self.rows[kind]})
        table = np.array([(g.offset, g.bytes, g.pkt_cnt, g.words[0], g.words[1], g.resynced) for g in gaps],
                         dtype=_GAP_DTYPE)
        group = self.sink.group("gaps")
        for n in _GAP_DTYPE.names or ():
            col = _Column(self.sink, group, n, _GAP_DTYPE[n], max(1, min(len(table), self.chunk_rows)))
            col.add(table[n])
            col.flush()
        self.sink.set_attrs(group, {"rows": len(table)})
        self.sink.set_attrs(self.sink.root, attrs)


def _dict_rows(part: dict[str, NDArray[Any]]) -> int:
    if not part:
        raise ValueError("Columns with no field hold no count of their events: export a Result instead")
    return len(next(iter(part.values())))


# ---------------------------------------------------------------- sources


class _Reading:
    """The source's batches, and what the attributes say of it."""

    def __init__(self, source: Any, batch: int, on_sync_error: OnSyncError, fields: Optional[Sequence[str]],
                 threads: Optional[int], progress: bool):
        from . import iter_read

        self.attrs: dict[str, Any] = {}
        self.identity: Optional[tuple[int, int, int, int]] = None
        #: The most rows a kind can have, when known: no chunk need be longer.
        self.max_rows: Optional[int] = None
        if isinstance(source, (Result, Columns)):
            self.path = None
            self.event_fields = (list(source.events.dtype.names or ()) if isinstance(source.events, np.ndarray)
                                 else list(source.events))
            self.batches: Iterator[Union[Result, Columns]] = iter([source])
            self.max_rows = max(len(source.events) if isinstance(source.events, np.ndarray)
                                else max(map(len, source.events.values()), default=0),
                                *(len(getattr(source, k)["pkt_cnt"]) for k in _KINDS[1:]))
            return
        on = cast(OnSyncError, _args.choice("on_sync_error", on_sync_error, _args.SYNC_ERRORS))
        self.event_fields = _args.field_names(fields)
        self.path = source
        st = os.stat(source)
        self.attrs["source_path"] = os.path.abspath(os.fsdecode(source))
        if stat.S_ISREG(st.st_mode):
            self.identity = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
            self.max_rows = st.st_size // 8
            mtime = datetime.datetime.fromtimestamp(st.st_mtime_ns / 1e9, datetime.timezone.utc)
            self.attrs.update(source_size=st.st_size, source_mtime_ns=st.st_mtime_ns,
                              source_mtime=mtime.isoformat(timespec="microseconds"))
        self.attrs["on_sync_error"] = on
        if progress:
            _progress.tqdm()  # before any work: ModuleNotFoundError if it is missing
        batches: Iterator[Result] = iter_read(source, batch, on_sync_error=on, fields=fields, threads=threads)
        if progress:
            size = st.st_size if stat.S_ISREG(st.st_mode) else None
            batches = _progress.track(batches, _progress.Bar(size, os.path.basename(os.fsdecode(source)), True), batch)
        self.batches = batches

    def check_unchanged(self) -> None:
        """Raises unless the file is the one whose identity was recorded."""
        if self.identity is None:
            return
        st = os.stat(self.path)  # type: ignore[arg-type]
        if (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns) != self.identity:
            from . import INPUT_CHANGED

            raise OSError(INPUT_CHANGED, "changed while it was read", self.path)

    def close(self) -> None:
        close = getattr(self.batches, "close", None)
        if close is not None:
            close()


def _end_attrs(end: Optional[End], gaps: Sequence[Gap], unrecognised: int) -> dict[str, Any]:
    attrs: dict[str, Any] = {"unrecognised": int(unrecognised), "gaps": len(gaps)}
    if end is None:
        return attrs
    attrs.update(end_kind=end.kind, end_pkt_cnt=int(end.pkt_cnt), end_fragment=int(end.fragment))
    if end.offset is not None:
        attrs["end_offset"] = int(end.offset)
    if end.words is not None:
        attrs.update(end_ew1=int(end.words[0]), end_ew2=int(end.words[1]))
    attrs["whole"] = end.kind == "end_of_input" and end.fragment == 0 and not gaps
    return attrs


# ---------------------------------------------------------------- targets


def _target(out: PathLike, overwrite: bool, folder: bool) -> str:
    """out as a str, checked before any work: its folder exists, and it is
    not there or may be replaced."""
    path = os.fsdecode(out)
    _args.file_name(path)
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise FileNotFoundError(errno.ENOENT, "no such folder", parent)
    if os.path.lexists(path):
        if not overwrite:
            raise FileExistsError(errno.EEXIST, "exists; not overwritten (overwrite=True replaces it)", path)
        if folder and not _is_zarr(path):
            raise FileExistsError(errno.EEXIST, "exists and is no zarr store; not replaced", path)
        if not folder and os.path.isdir(path):
            raise IsADirectoryError(errno.EISDIR, "is a folder; not replaced", path)
    return path


def _is_zarr(path: str) -> bool:
    return os.path.isdir(path) and not os.path.islink(path) and (
        not os.listdir(path) or os.path.exists(os.path.join(path, ".zgroup"))
        or os.path.exists(os.path.join(path, ".zarray")))


def _temporary(path: str, folder: bool) -> str:
    """A new file or folder, made with the permissions the umask gives, beside
    `path`, named after it and hidden."""
    head, tail = os.path.split(os.path.abspath(path))
    while True:
        tmp = os.path.join(head, ".%s.%s.tmp" % (tail, secrets.token_hex(4)))
        try:
            if folder:
                os.mkdir(tmp, 0o777)
            else:
                os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
            return tmp
        except FileExistsError:
            continue


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def _place(tmp: str, path: str, overwrite: bool, folder: bool) -> None:
    """The complete output under its name."""
    if not overwrite or not os.path.lexists(path):
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, "appeared while the export was written; not overwritten", path)
        os.rename(tmp, path)
    elif not folder:
        os.replace(tmp, path)
    else:
        # A folder cannot take another's place in one step: the old store
        # goes to a name of its own first, and is removed once the new one
        # has its place.
        old = _temporary(path, True)
        os.rmdir(old)
        os.rename(path, old)
        try:
            os.rename(tmp, path)
        except BaseException:
            os.rename(old, path)
            raise
        _remove(old)


def _need(*modules: str) -> None:
    """Imports the modules an export needs, or raises ModuleNotFoundError
    naming the Debian package, before any work."""
    import importlib

    for m in modules:
        try:
            importlib.import_module(m)
        except ModuleNotFoundError as e:
            raise ModuleNotFoundError("%s needs %s (apt-get install python3-%s)" % (
                "to_hdf5" if m == "h5py" else "to_zarr", m, m), name=m) from e


def _export(source: Source, out: PathLike, folder: bool, make_sink: Any, batch: int, on_sync_error: OnSyncError,
            fields: Optional[Sequence[str]], threads: Optional[int], chunk_rows: int, overwrite: bool,
            progress: bool) -> Optional[End]:
    batch = min(_args.count("batch", batch), (1 << 64) - 1)
    chunk_rows = _args.count("chunk_rows", chunk_rows)
    overwrite, progress = _args.flag("overwrite", overwrite), _args.flag("progress", progress)
    if isinstance(source, (Result, Columns)):
        if on_sync_error != "stop" or fields is not None or threads is not None:
            raise ValueError("on_sync_error, fields and threads are for reading a file, not for a %s"
                             % type(source).__name__)
    elif os.path.exists(out) and os.path.samefile(source, out):
        raise ValueError("the output %r is the source file" % os.fsdecode(out))
    path = _target(out, overwrite, folder)
    from . import __version__

    reading = _Reading(source, batch, on_sync_error, fields, threads, progress)
    tmp = None
    try:
        tmp = _temporary(path, folder)
        end: Optional[End] = None
        gaps: list[Gap] = []
        unrecognised = 0
        sink = make_sink(tmp)
        complete = False
        try:
            if reading.max_rows is not None:
                chunk_rows = max(1, min(chunk_rows, reading.max_rows))
            writer = _Writer(sink, reading.event_fields, chunk_rows)
            for b in reading.batches:
                writer.add(b)
                unrecognised += b.unrecognised
                end, gaps = b.end, list(b.gaps)
            attrs = {"pkt64_export": LAYOUT_VERSION, "pkt64_version": __version__}
            attrs.update(reading.attrs)
            attrs.update(_end_attrs(end, gaps, unrecognised))
            writer.finish(gaps, attrs)
            complete = True
        finally:
            sink.close(complete)
        reading.check_unchanged()
        _place(tmp, path, overwrite, folder)
    except BaseException:
        if tmp is not None:
            _remove(tmp)
        raise
    finally:
        reading.close()
    return end


def to_hdf5(
    source: Source,
    out: PathLike,
    *,
    batch: int = 1 << 20,
    on_sync_error: OnSyncError = "stop",
    fields: Optional[Sequence[str]] = None,
    threads: Optional[int] = None,
    chunk_rows: int = 1 << 18,
    compression: Optional[str] = "lzf",
    compression_opts: Any = None,
    shuffle: bool = True,
    overwrite: bool = False,
    progress: bool = False,
) -> Optional[End]:
    """Writes a packet file's events and tags to an HDF5 file.

    The file is read batch by batch and written as it is read, in constant
    memory; the output is written to a hidden temporary name beside `out`
    and renamed to `out` once complete, removed on any error. The layout,
    and how to get pkt_cnt back from pkt_cnt_delta, are in the module's
    documentation (``help(pkt64.export)``).

    Parameters
    ----------
    source : str, bytes, os.PathLike, Result or Columns
        A packet file (a regular file, a pipe or a device), or packets
        already decoded (a Result or Columns, then `on_sync_error`,
        `fields` and `threads` are not given).
    out : str, bytes or os.PathLike
        The HDF5 file to write, in an existing folder.
    batch : int, default 2**20
        Packets decoded at a time, as in iter_read: memory scales with it.
    on_sync_error : {"stop", "raise", "recover"}, default "stop"
        What the first packet out of sync does, as in read.
    fields : sequence of str, optional
        The event fields to export (all of them by default); pkt_cnt_delta
        is written when "pkt_cnt" is one of them.
    threads : int, optional
        Threads that decode a regular file, as in read.
    chunk_rows : int, default 2**18
        Rows a chunk (never more than the file has packets).
    compression : {"lzf", "gzip", None}, default "lzf"
        h5py's codec: "lzf" is fast and comes with every h5py; "gzip" is
        slower and smaller, and any HDF5 program reads it; None stores the
        columns uncompressed.
    compression_opts : int, optional
        The gzip level, 0 to 9 (h5py's default: 4).
    shuffle : bool, default True
        Each column's bytes grouped by their place in the value before the
        codec sees them.
    overwrite : bool, default False
        Replace `out` if it exists (once the new file is complete).
    progress : bool, default False
        A tqdm bar on standard error of the bytes read, of the file's size
        for a regular file (a source file only; the scan that recovery
        makes first is not counted).

    Returns
    -------
    End or None
        How the packets ended, as read gives it; None for a Result that
        has no end.

    Raises
    ------
    OSError
        The source cannot be opened or read (with errno and filename), or
        changed while it was read (errno INPUT_CHANGED); `out` cannot be
        written; FileExistsError when `out` exists and `overwrite` is
        False.
    SyncError
        With on_sync_error="raise", at the first packet out of sync (no
        output is left).
    ValueError
        `out` is the source file, or an argument is out of its range.
    ModuleNotFoundError
        h5py is not installed (apt-get install python3-h5py), or tqdm for
        progress=True (python3-tqdm).

    Examples
    --------
    >>> pkt64.to_hdf5("pattern.bin", "pattern.h5")
    End(kind='end_of_input', pkt_cnt=1429, fragment=0, offset=None, words=None)
    >>> import h5py, numpy
    >>> with h5py.File("pattern.h5") as f:
    ...     numpy.cumsum(f["elapsed_time/pkt_cnt_delta"][:3], dtype=numpy.uint64)
    array([ 1, 44, 87], dtype=uint64)
    """
    _need("h5py")
    return _export(source, out, False, lambda tmp: _Hdf5(tmp, compression, compression_opts, shuffle), batch,
                   on_sync_error, fields, threads, chunk_rows, overwrite, progress)


def to_zarr(
    source: Source,
    out: PathLike,
    *,
    batch: int = 1 << 20,
    on_sync_error: OnSyncError = "stop",
    fields: Optional[Sequence[str]] = None,
    threads: Optional[int] = None,
    chunk_rows: int = 1 << 20,
    compressor: Any = "default",
    overwrite: bool = False,
    progress: bool = False,
) -> Optional[End]:
    """Writes a packet file's events and tags to a zarr store (a folder).

    As to_hdf5, with zarr's storage: a folder (a DirectoryStore) with
    consolidated metadata, each column's dimension named after its group
    for xarray. With ``overwrite=True`` an existing zarr store (or an empty
    folder) is replaced once the new one is complete; any other folder is
    never removed.

    Parameters
    ----------
    source : str, bytes, os.PathLike, Result or Columns
        A packet file, or packets already decoded, as in to_hdf5.
    out : str, bytes or os.PathLike
        The store's folder, in an existing folder.
    batch, on_sync_error, fields, threads, overwrite, progress
        As in to_hdf5.
    chunk_rows : int, default 2**20
        Rows a chunk (never more than the file has packets).
    compressor : numcodecs codec, "default" or None, default "default"
        zarr's compressor: "default" is Blosc with zstd at level 1 and byte
        shuffle; None stores the columns uncompressed.

    Returns
    -------
    End or None
        How the packets ended, as to_hdf5's.

    Raises
    ------
    OSError, SyncError, ValueError
        As to_hdf5's; FileExistsError also when `out` is a folder that is
        no zarr store.
    ModuleNotFoundError
        zarr or numcodecs is not installed (apt-get install python3-zarr
        python3-numcodecs), or tqdm for progress=True (python3-tqdm).

    Examples
    --------
    >>> pkt64.to_zarr("pattern.bin", "pattern.zarr")
    End(kind='end_of_input', pkt_cnt=1429, fragment=0, offset=None, words=None)
    >>> import zarr
    >>> zarr.open_group("pattern.zarr", mode="r")["events/tof"][-3:]
    array([255,   0,   0], dtype=int16)
    """
    _need("zarr", "numcodecs")
    return _export(source, out, True, lambda tmp: _Zarr(tmp, compressor), batch, on_sync_error, fields, threads,
                   chunk_rows, overwrite, progress)
