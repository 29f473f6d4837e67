"""pkt64.dask: acquisitions larger than one machine, as Dask dataframes.

    import pkt64.dask
    events = pkt64.dask.read_events(["run1.bin", "run2.bin"], fields=("tof", "prompt"))
    events.groupby("prompt").tof.value_counts().compute()

Each file is cut into chunks of `chunk_packets` packets, and each chunk is a
partition: a pandas frame indexed by pkt_cnt, with the chosen event fields
as columns and `file`, a categorical naming the path the row comes from.
Computed, the frame equals, row for row and in order, the frames of
pkt64.read(path).events for each path.

The sync rule is global: a packet counts only if every packet before it in
its file is in sync. In the task graph every chunk has a cheap sync scan,
and the decode of a chunk depends on the scans of the chunks before it: a
chunk after its file's first packet out of sync is empty. Because every
packet before a chunk is then in sync, its first pkt_cnt is known before
anything is read, so the divisions of a single file are known; with several
files pkt_cnt starts again at 1 in each, and the divisions are unknown.

With recover=True each file is first scanned whole, on a worker, for its
in-sync segments (see pkt64.read), and the partitions are cut from them.

Every worker reads the files by their paths: on a cluster they must be on a
file system all of them share. Each path is made absolute against the
client's working directory when the graph is built, so that a worker in
another directory opens the same file; the `file` column keeps the path as
it was given.

The graph is built for the files as they are when it is built: it records
each one's identity (device, inode, size and modification time in ns), and
every task checks it before and after it reads. A file replaced, grown,
truncated or written to since then makes the computation raise OSError
with errno pkt64.INPUT_CHANGED (ESTALE), as a file changed while it
was read does, its filename the file's absolute path and its message
"changed since the graph was built" (followed by how), rather than give
rows of another file or of the old size (one removed raises
FileNotFoundError); build the graph again to read the file as it is now.

Arguments are checked as pkt64's are: chunk_packets an int of at least 1,
recover True or False, at least one path.

Needs Debian's python3-dask, python3-distributed and python3-pandas;
`import pkt64` works without them.
"""

import os
from typing import Any, Callable, Literal, Mapping, Optional, Sequence, Union, cast

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from . import ELAPSED_TIME_DTYPE, HORIZ_BED_POS_DTYPE, INPUT_CHANGED, LOST_EVENT_TALLY_DTYPE
from . import _pkt64  # the compiled core: its chunk scans and decodes
from ._args import TIME_FIELDS, choice, count, events_dtype, file_name, flag
from ._types import End, Gap, PathLike

#: A file's identity: (st_dev, st_ino, st_size, st_mtime_ns).
Identity = tuple[int, int, int, int]
Dtype = np.dtype[Any]
# dask.compute, typed: it takes any delayed values and gives a tuple.
_compute: Callable[..., tuple[Any, ...]] = dask.compute

__all__ = ["read_events", "read_tags", "ends"]

TagKind = Literal["elapsed_time", "horiz_bed_pos", "lost_event_tally"]
_TAG_DTYPES = {
    "elapsed_time": ELAPSED_TIME_DTYPE,
    "horiz_bed_pos": HORIZ_BED_POS_DTYPE,
    "lost_event_tally": LOST_EVENT_TALLY_DTYPE,
}
_DEFAULT_CHUNK = 1 << 22  # 32 MiB of packets: 4 Mi packets a partition

#: The words of the error a task raises for a file that is not the one its
#: graph was built for.
CHANGED = "changed since the graph was built"


def _paths(paths: Union[PathLike, Sequence[PathLike]]) -> list[str]:
    """The paths as given, each as a str (os.fsdecode's)."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    files = [os.fsdecode(p) for p in paths]
    if not files:
        raise ValueError("no paths were given")
    for f in files:
        file_name(f)  # no null byte
    return files


# ---------------------------------------------------------------- identity
#
# The graph is built from what the client sees of each file: its size, and
# with recovery its segments. A task on another machine, or later, may see
# another file under the same name, a file that grew or shrank, or one
# rewritten in place; its rows would then be some other file's, or cut at
# the old size, with no error. So the graph records each file's identity
# when it is built, and every task that reads a file checks it before and
# after reading: a difference is an OSError (errno INPUT_CHANGED) that names the
# file and says it changed since the graph was built.


def _identity(path: str) -> Identity:
    """(st_dev, st_ino, st_size, st_mtime_ns) of the file `path` names."""
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _plan(path: str) -> tuple[str, Identity]:
    """The path the graph opens, absolute against the client's working
    directory (a worker's is its own), and the file's identity. The file
    must be one that can be read by offset: anything else raises the
    OSError that pkt64.read's would."""
    where = os.path.abspath(path)
    _pkt64.file_size(file_name(where), where)  # opens it by offset, or raises
    return where, _identity(where)


def _check(path: str, planned: Identity) -> None:
    """Raises unless `path` still names the file the graph was built for."""
    now = _identity(path)
    if now == planned:
        return
    if now[:2] != planned[:2]:
        how = "another file now has its name"
    elif now[2] != planned[2]:
        how = "%s from %d to %d bytes" % ("grown" if now[2] > planned[2] else "truncated", planned[2], now[2])
    else:
        how = "written to"
    raise OSError(INPUT_CHANGED, "%s (%s)" % (CHANGED, how), path)


def _frame(cols: Any, columns: Sequence[str], file_no: int, files: list[str]) -> pd.DataFrame:
    """A partition from decoded columns (a dict of arrays, or records), on
    the arrays themselves."""
    n = len(cols["pkt_cnt"])
    data = {c: cols[c] for c in columns}
    # The codes in the narrowest type, as pandas keeps them.
    codes = np.int8 if len(files) < 1 << 7 else np.int16 if len(files) < 1 << 15 else np.int32
    data["file"] = pd.Categorical.from_codes(np.full(n, file_no, dtype=codes), categories=files)
    return pd.DataFrame(data, index=pd.Index(cols["pkt_cnt"], name="pkt_cnt"), copy=False)


def _meta(dtype: Dtype, columns: Sequence[str], files: list[str]) -> pd.DataFrame:
    return _frame(np.zeros(0, dtype), columns, 0, files)


# ---------------------------------------------------------------- tasks
#
# Each task that reads takes the file's path and planned identity, and
# checks it before and after its read.


def _scan_chunk(path: str, planned: Identity, offset: int, length: int) -> Mapping[str, Any]:
    """The chunk's bytes taken as a stream: its in-sync packets up to its first
    packet out of sync, and whether one ended them."""
    _check(path, planned)
    scan = _pkt64.scan_chunk(file_name(path), path, offset, length)
    _check(path, planned)
    return scan


def _in_sync_before(before_ok: bool, scan: Mapping[str, Any]) -> bool:
    """Whether every packet before the next chunk is in sync: those before this
    one, and all of this one."""
    return before_ok and scan["end"] is not None and scan["end"]["kind"] == "end_of_input"


def _decode(path: str, planned: Identity, offset: int, length: int, base: int, dtype: Dtype) -> Mapping[str, Any]:
    """The chunk's columns, the event fields of `dtype` only."""
    _check(path, planned)
    parts = _pkt64.decode_chunk_columns(file_name(path), path, offset, length, base, list(dtype.names or ()))
    _check(path, planned)
    return parts


def _chunk_frame(ok: bool, path: str, planned: Identity, offset: int, length: int, base: int, dtype: Dtype, kind: str,
                 columns: Sequence[str], file_no: int, files: list[str]) -> pd.DataFrame:
    if not ok:
        return _meta(_TAG_DTYPES.get(kind, dtype), columns, files)
    parts = _decode(path, planned, offset, length, base, dtype)
    return _frame(parts[kind], columns, file_no, files)


def _scan_file(path: str, planned: Identity, recover: bool) -> Mapping[str, Any]:
    _check(path, planned)
    scan = _pkt64.scan_file(file_name(path), path, 0, recover)
    _check(path, planned)
    return scan


def _segment_frame(path: str, planned: Identity, offset: int, packets: int, base: int, dtype: Dtype, kind: str,
                   columns: Sequence[str], file_no: int, files: list[str]) -> pd.DataFrame:
    parts = _decode(path, planned, offset, 8 * packets, base, dtype)
    return _frame(parts[kind], columns, file_no, files)


# ---------------------------------------------------------------- graphs


def _partitions(files: list[str], kind: str, dtype: Dtype, columns: Sequence[str], chunk_packets: int,
                recover: bool) -> tuple[list[Any], list[Any]]:
    """The delayed frames of every file's partitions, and the divisions."""
    frames, divisions = [], []
    # The `file` column's categories: each path once, as given, in the
    # order given.
    names = list(dict.fromkeys(files))
    plans = [_plan(p) for p in files]
    if recover:
        # The segments of every file, found on the workers, one task a file.
        scans = _compute(*[dask.delayed(_scan_file)(where, planned, True) for where, planned in plans])
        last = 0
        for path, (where, planned), scan in zip(files, plans, scans):
            file_no = names.index(path)
            for offset, packets, first in scan["segments"]:
                for k in range(0, packets, chunk_packets):
                    n = min(chunk_packets, packets - k)
                    frames.append(dask.delayed(_segment_frame)(
                        where, planned, offset + 8 * k, n, first - 1 + k, dtype, kind, columns, file_no, names))
                    divisions.append(first + k)
                last = first + packets - 1
        if not frames:
            return [dask.delayed(_meta)(_TAG_DTYPES.get(kind, dtype), columns, names)], [None, None]
        divisions.append(last)
        return frames, (divisions if len(files) == 1 else [None] * (len(frames) + 1))

    span = 8 * chunk_packets
    for path, (where, planned) in zip(files, plans):
        file_no = names.index(path)
        size = planned[2]
        chunks = max(1, -(-(size // 8) // chunk_packets))
        ok = True  # every packet before the first chunk: there are none
        for j in range(chunks):
            offset = j * span
            # The last chunk takes the file's trailing fragment with it.
            length = size - offset if j == chunks - 1 else span
            frames.append(dask.delayed(_chunk_frame)(
                ok, where, planned, offset, length, j * chunk_packets, dtype, kind, columns, file_no, names))
            divisions.append(j * chunk_packets + 1)
            if j + 1 < chunks:
                scan = dask.delayed(_scan_chunk)(where, planned, offset, length)
                ok = dask.delayed(_in_sync_before)(ok, scan)
        divisions.append(max(size // 8, divisions[-1]))
    if len(files) != 1:
        divisions = [None] * (len(frames) + 1)
    return frames, divisions
def read_events(
    paths: Union[PathLike, Sequence[PathLike]],
    *,
    chunk_packets: int = _DEFAULT_CHUNK,
    fields: Optional[Sequence[str]] = None,
    recover: bool = False,
) -> dd.DataFrame:
    """The events of every file, as one Dask dataframe.

    A partition for every chunk of `chunk_packets` packets of each file (or,
    with recover=True, of each in-sync segment), indexed by pkt_cnt, with
    the event fields as columns (only those of `fields`, when given) and
    ``file``, the path each row comes from. Divisions are known for one
    file.

    Parameters
    ----------
    paths : path or sequence of paths
        The files (str, bytes or os.PathLike), each read by its absolute
        path on the workers.
    chunk_packets : int, default 2**22
        Packets a partition, at least 1.
    fields : sequence of str, optional
        The event fields to keep as columns (all of them by default).
    recover : bool, default False
        Read on after a packet out of sync, as ``pkt64.read(...,
        on_sync_error="recover")`` does.

    Returns
    -------
    dask.dataframe.DataFrame
        The events; computed, the frames of ``pkt64.read(path).events`` for
        each path, row for row.

    Raises
    ------
    OSError
        A file cannot be opened by offset (at the call), or changed since
        the graph was built (errno INPUT_CHANGED, when computed).
    TypeError, ValueError
        An argument of the wrong type or out of its range, or no path.

    Examples
    --------
    >>> events = pkt64.dask.read_events("pattern.bin", chunk_packets=500, fields=("tof",))
    >>> events.npartitions, int(events.tof.sum().compute())
    (3, -256)

    """
    files = _paths(paths)
    dtype = events_dtype(fields)
    names = dtype.names or ()
    # A chunk is decoded without the tags of the chunks before it, so it
    # cannot know the time its first events have: refused, not guessed.
    timed = [n for n in names if n in TIME_FIELDS]
    if timed:
        raise ValueError("pkt64.dask cannot give %s yet: a chunk does not know the time the chunks before it "
                         "end with; use pkt64.read or iter_read" % ", ".join(timed))
    if "pkt_cnt" not in names:
        dtype = events_dtype(("pkt_cnt",) + names)
    columns = [n for n in dtype.names or () if n != "pkt_cnt"]
    chunk_packets, recover = count("chunk_packets", chunk_packets), flag("recover", recover)
    frames, divisions = _partitions(files, "events", dtype, columns, chunk_packets, recover)
    return cast(dd.DataFrame, dd.from_delayed(frames, meta=_meta(dtype, columns, list(dict.fromkeys(files))),
                                              divisions=tuple(divisions),
                                              verify_meta=False))


def read_tags(
    paths: Union[PathLike, Sequence[PathLike]],
    kind: TagKind,
    *,
    chunk_packets: int = _DEFAULT_CHUNK,
    recover: bool = False,
) -> dd.DataFrame:
    """The tags of one kind of every file, as one Dask dataframe.

    Partitioned and indexed as read_events, with the kind's fields as
    columns and ``file``.

    Parameters
    ----------
    paths : path or sequence of paths
        The files, as read_events takes them.
    kind : {"elapsed_time", "horiz_bed_pos", "lost_event_tally"}
        The kind of tag.
    chunk_packets, recover
        As in read_events.

    Returns
    -------
    dask.dataframe.DataFrame
        The tags of `kind`.

    Raises
    ------
    OSError, TypeError, ValueError
        As read_events raises them; ValueError for another kind.

    Examples
    --------
    >>> tags = pkt64.dask.read_tags("pattern.bin", "elapsed_time").compute()
    >>> tags.index[:3].tolist(), tags.ms.iloc[-1]
    ([1, 44, 87], 536870911)

    """
    choice("kind", kind, tuple(_TAG_DTYPES))
    files = _paths(paths)
    chunk_packets, recover = count("chunk_packets", chunk_packets), flag("recover", recover)
    tag_dtype = _TAG_DTYPES[kind]
    columns = [n for n in tag_dtype.names or () if n != "pkt_cnt"]
    # The events themselves are not needed: only their count is decoded.
    frames, divisions = _partitions(files, kind, events_dtype(("pkt_cnt",)), columns, chunk_packets, recover)
    return cast(dd.DataFrame, dd.from_delayed(frames, meta=_meta(tag_dtype, columns, list(dict.fromkeys(files))),
                                              divisions=tuple(divisions),
                                              verify_meta=False))


def _file_end(path: str, planned: Identity, recover: bool) -> tuple[End, list[Gap]]:
    scan = _scan_file(path, planned, recover)
    return End(**scan["end"]), [Gap(**g) for g in scan["gaps"]]


def ends(paths: Union[PathLike, Sequence[PathLike]], *, recover: bool = False) -> list[End]:
    """Each file's End, as pkt64.read would give it, found on the workers.

    Parameters
    ----------
    paths : path or sequence of paths
        The files, as read_events takes them.
    recover : bool, default False
        The end after recovery.

    Returns
    -------
    list of End
        An End for each path, in order.

    Raises
    ------
    OSError, TypeError, ValueError
        As read_events raises them.

    Examples
    --------
    >>> pkt64.dask.ends(["pattern.bin"])
    [End(kind='end_of_input', pkt_cnt=1429, fragment=0, offset=None, words=None)]

    """
    files, recover = _paths(paths), flag("recover", recover)
    plans = [_plan(p) for p in files]
    return [e for e, _ in _compute(*[dask.delayed(_file_end)(w, planned, recover) for w, planned in plans])]


# ---------------------------------------------------------------- frames

from dask.delayed import Delayed  # noqa: E402  (beside its one use)


def _file_frames(path: str, planned: Identity, kw: Mapping[str, Any]) -> Any:
    _check(path, planned)
    from . import frames as frames_of

    table = frames_of(path, **kw)
    _check(path, planned)
    return table


def frames(paths: Union[PathLike, Sequence[PathLike]], width_ms: Optional[int] = None, *,
           edges: Optional[Any] = None, origin_ms: int = 0, on_sync_error: str = "stop",
           threads: Optional[int] = None, recover: bool = False) -> Delayed:
    """pkt64.frames of each file, a task a file on the workers.

    Parameters
    ----------
    paths : path or sequence of paths
        The files, as read_events takes them.
    width_ms, edges, origin_ms, on_sync_error, threads, recover
        As pkt64.frames takes them, checked when the graph is built.

    Returns
    -------
    dask.delayed.Delayed
        Computed, a list of pkt64.FrameTable, a table for each path in
        order: what ``pkt64.frames(list_of_paths, ...)`` gives.

    Raises
    ------
    OSError, TypeError, ValueError
        As read_events and pkt64.frames raise them.

    Examples
    --------
    >>> (table,) = pkt64.dask.frames(["pattern.bin"], width_ms=4).compute()
    >>> table.rows["events"]
    array([ 293, 1104,    2,    0], dtype=uint64)

    """
    from . import _frame_edges
    from ._args import sync_error, threads as threads_of

    on = sync_error(on_sync_error, False, flag("recover", recover))
    _frame_edges(width_ms, edges, origin_ms)  # its errors here, not on a worker
    kw = {"width_ms": width_ms, "edges": edges, "origin_ms": origin_ms, "on_sync_error": on,
          "threads": None if threads_of(threads) == 0 else threads}
    plans = [_plan(p) for p in _paths(paths)]
    return cast(Delayed,
                dask.delayed(list)([dask.delayed(_file_frames)(w, planned, kw) for w, planned in plans]))
