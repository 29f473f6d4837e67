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
file system all of them share. Needs Debian's python3-dask,
python3-distributed and python3-pandas; `import pkt64` works without them.
"""

import os
from typing import Literal, Optional, Sequence, Union

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from . import End, EVENT_DTYPE, Gap, PathLike, _events_dtype, _name, _pkt64

__all__ = ["read_events", "read_tags", "ends"]

TagKind = Literal["elapsed_time", "horiz_bed_pos", "lost_event_tally"]
_TAG_DTYPES = {
    "elapsed_time": _pkt64.ELAPSED_TIME_DTYPE,
    "horiz_bed_pos": _pkt64.HORIZ_BED_POS_DTYPE,
    "lost_event_tally": _pkt64.LOST_EVENT_TALLY_DTYPE,
}
_DEFAULT_CHUNK = 1 << 22  # 32 MiB of packets: 4 Mi packets a partition


def _paths(paths: Union[PathLike, Sequence[PathLike]]) -> list[str]:
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    return [os.fsdecode(p) for p in paths]


def _frame(cols, columns: Sequence[str], file_no: int, files: list[str]) -> pd.DataFrame:
    """A partition from decoded columns (a dict of arrays, or records), on
    the arrays themselves."""
    n = len(cols["pkt_cnt"])
    data = {c: cols[c] for c in columns}
    # The codes in the narrowest type, as pandas keeps them.
    codes = np.int8 if len(files) < 1 << 7 else np.int16 if len(files) < 1 << 15 else np.int32
    data["file"] = pd.Categorical.from_codes(np.full(n, file_no, dtype=codes), categories=files)
    return pd.DataFrame(data, index=pd.Index(cols["pkt_cnt"], name="pkt_cnt"), copy=False)


def _meta(dtype: np.dtype, columns: Sequence[str], files: list[str]) -> pd.DataFrame:
    return _frame(np.zeros(0, dtype), columns, 0, files)


# ---------------------------------------------------------------- tasks


def _scan_chunk(path: str, offset: int, length: int) -> dict:
    """The chunk's bytes taken as a stream: its in-sync packets up to its first
    packet out of sync, and whether one ended them."""
    return _pkt64.scan_chunk(_name(path), path, offset, length)


def _in_sync_before(before_ok: bool, scan: dict) -> bool:
    """Whether every packet before the next chunk is in sync: those before this
    one, and all of this one."""
    return before_ok and scan["end"] is not None and scan["end"]["kind"] == "end_of_input"


def _decode(path: str, offset: int, length: int, base: int, dtype: np.dtype) -> dict:
    """The chunk's columns, the event fields of `dtype` only."""
    return _pkt64.decode_chunk_columns(_name(path), path, offset, length, base, list(dtype.names))


def _chunk_frame(ok: bool, path, offset, length, base, dtype, kind, columns, file_no, files) -> pd.DataFrame:
    if not ok:
        return _meta(_TAG_DTYPES.get(kind, dtype), columns, files)
    parts = _decode(path, offset, length, base, dtype)
    return _frame(parts[kind], columns, file_no, files)


def _scan_file(path: str, recover: bool) -> dict:
    return _pkt64.scan_file(_name(path), path, 0, recover)


def _segment_frame(path, offset, packets, base, dtype, kind, columns, file_no, files) -> pd.DataFrame:
    parts = _decode(path, offset, 8 * packets, base, dtype)
    return _frame(parts[kind], columns, file_no, files)


# ---------------------------------------------------------------- graphs


def _partitions(files: list[str], kind: str, dtype: np.dtype, columns, chunk_packets: int, recover: bool):
    """The delayed frames of every file's partitions, and the divisions."""
    if chunk_packets < 1:
        raise ValueError("chunk_packets must be at least 1")
    frames, divisions = [], []
    # The `file` column's categories: each path once, in the order given.
    names = list(dict.fromkeys(files))
    if recover:
        # The segments of every file, found on the workers, one task a file.
        scans = dask.compute(*[dask.delayed(_scan_file)(p, True) for p in files])
        last = 0
        for path, scan in zip(files, scans):
            file_no = names.index(path)
            for offset, packets, first in scan["segments"]:
                for k in range(0, packets, chunk_packets):
                    n = min(chunk_packets, packets - k)
                    frames.append(dask.delayed(_segment_frame)(
                        path, offset + 8 * k, n, first - 1 + k, dtype, kind, columns, file_no, names))
                    divisions.append(first + k)
                last = first + packets - 1
        if not frames:
            return [dask.delayed(_meta)(_TAG_DTYPES.get(kind, dtype), columns, names)], [None, None]
        divisions.append(last)
        return frames, (divisions if len(files) == 1 else [None] * (len(frames) + 1))

    span = 8 * chunk_packets
    for path in files:
        file_no = names.index(path)
        size = _pkt64.file_size(_name(path), path)
        chunks = max(1, -(-(size // 8) // chunk_packets))
        ok = True  # every packet before the first chunk: there are none
        for j in range(chunks):
            offset = j * span
            # The last chunk takes the file's trailing fragment with it.
            length = size - offset if j == chunks - 1 else span
            frames.append(dask.delayed(_chunk_frame)(
                ok, path, offset, length, j * chunk_packets, dtype, kind, columns, file_no, names))
            divisions.append(j * chunk_packets + 1)
            if j + 1 < chunks:
                scan = dask.delayed(_scan_chunk)(path, offset, length)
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
    `file`, the path each row comes from. Divisions are known for one file.
    """
    files = _paths(paths)
    dtype = _events_dtype(fields)
    if "pkt_cnt" not in dtype.names:
        dtype = _events_dtype(("pkt_cnt",) + dtype.names)
    columns = [n for n in dtype.names if n != "pkt_cnt"]
    frames, divisions = _partitions(files, "events", dtype, columns, chunk_packets, recover)
    return dd.from_delayed(frames, meta=_meta(dtype, columns, list(dict.fromkeys(files))), divisions=divisions,
                           verify_meta=False)


def read_tags(
    paths: Union[PathLike, Sequence[PathLike]],
    kind: TagKind,
    *,
    chunk_packets: int = _DEFAULT_CHUNK,
    recover: bool = False,
) -> dd.DataFrame:
    """The tags of one kind ("elapsed_time", "horiz_bed_pos" or
    "lost_event_tally") of every file, partitioned and indexed as
    read_events, with the kind's fields as columns."""
    if kind not in _TAG_DTYPES:
        raise ValueError("kind must be one of %s" % ", ".join(_TAG_DTYPES))
    files = _paths(paths)
    tag_dtype = _TAG_DTYPES[kind]
    columns = [n for n in tag_dtype.names if n != "pkt_cnt"]
    # The events themselves are not needed: only their count is decoded.
    frames, divisions = _partitions(files, kind, _events_dtype(("pkt_cnt",)), columns, chunk_packets, recover)
    return dd.from_delayed(frames, meta=_meta(tag_dtype, columns, list(dict.fromkeys(files))), divisions=divisions,
                           verify_meta=False)


def _file_end(path: str, recover: bool):
    scan = _scan_file(path, recover)
    return End(**scan["end"]), [Gap(**g) for g in scan["gaps"]]


def ends(paths: Union[PathLike, Sequence[PathLike]], *, recover: bool = False) -> list[End]:
    """Each file's End, as pkt64.read would give it, found on the workers (or
    the scheduler in use); with recover=True, the end after recovery."""
    return [e for e, _ in dask.compute(*[dask.delayed(_file_end)(p, recover) for p in _paths(paths)])]
