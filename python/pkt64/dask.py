"""pkt64.dask: acquisitions larger than one machine, as Dask dataframes.

    import pkt64.dask
    events = pkt64.dask.read_events(["run1.bin", "run2.bin"], fields=("tof", "prompt"))
    events.groupby("prompt").tof.value_counts().compute()

Each file is cut into chunks of about equal size, at most `chunk_packets`
packets each (with none given, about 4 Mi packets each and as many as a
multiple of the current client's worker threads, or of this machine's
processors without a client, but no fewer than 64 Ki packets each), and each chunk is a
partition: a pandas frame indexed by pkt_cnt, with the chosen event fields
as columns and `file`, a categorical naming the path the row comes from.
Computed, the frame equals, row for row and in order, the frames of
pkt64.read(path).events for each path.

The sync rule is global: a packet counts only if every packet before it in
its file is in sync; and an event's time ("ms", "hbp_se") is that of the
last tags before it in its file, which may lie in any chunk before its own.
In the task graph every chunk but a file's last has a cheap scan (of the
sync bits and, where the time is asked for, of the tags; small chunks are
scanned many to a task, up to 4 Mi packets a task), and one small task a
file folds their end states into each chunk's start: whether every packet
before it is in sync, and the time as of its first packet (NO_MS and NO_HBP
at a file's start). The decode of a chunk depends on that task, not on a
chain as long as the file, and on its own chunk's scan, so that the
scheduler may run it where that scan ran rather than with every other chunk
of its file where the starts were folded; a file's first chunk depends on
nothing. A chunk after its file's first packet out of sync is empty. Each
partition is a task of the frame's own graph, with no task of its own to
merge or alias. Because every packet before a chunk is then in sync, its
first pkt_cnt is known before anything is read, so the divisions of a
single file are known; with several files pkt_cnt starts again at 1 in
each, and the divisions are unknown.

With recover=True each file is first scanned whole, on a worker, for its
in-sync segments (see pkt64.read), and the partitions are cut from them.

A fresh index beside a file (FILE.pkt64i, made by pkt64.index) stands for
the scans: without recovery the chunks are runs of its checkpoints, and
each one's start comes from the index, so the graph has no scan task; with
recovery its segments stand for the scan of the whole file. An index that
is stale or damaged is not used.

ms=(t0, t1) keeps the rows whose ms lies in [t0, t1), as pkt64.read's
window does; the chunks are first scanned (on the workers, when the graph
is built, unless an index says it all) so that only those whose tags can
meet the window are read. index="ms" gives the events indexed by ms with
known divisions, so that .loc[t0:t1] reads only the partitions it needs:
a partition runs from a chunk's first elapsed-time tag to the next chunk
with one, with every event of the intervals its tags open. That needs an
ms that never falls back, in a file and from one file to the next: where
the scans or the index show it falling back (or two tags with the same ms
across a cut), the call raises ValueError saying where; where it falls
back inside a checkpoint of an index, the partition raises it when
computed.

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

Arguments are checked as pkt64's are: chunk_packets None or an int of at
least 1, recover True or False, ms a pair of ints, index "pkt_cnt" or "ms",
at least one path.

Needs Debian's python3-dask, python3-distributed and python3-pandas;
`import pkt64` works without them.
"""

import os
import uuid
from typing import Any, Callable, Literal, Mapping, NamedTuple, Optional, Sequence, Union, cast

import dask
import dask.dataframe as dd
from dask.dataframe.core import new_dd_object
from dask.highlevelgraph import HighLevelGraph
import numpy as np
import pandas as pd

from . import ELAPSED_TIME_DTYPE, HORIZ_BED_POS_DTYPE, INPUT_CHANGED, LOST_EVENT_TALLY_DTYPE, decode
from . import _pkt64  # the compiled core: its chunk scans and decodes
from ._args import NO_HBP, NO_MS, TIME_FIELDS, choice, count, events_dtype, file_name, flag
from ._args import window as window_arg
from ._types import End, Gap, PathLike

#: A file's identity: (st_dev, st_ino, st_size, st_mtime_ns).
Identity = tuple[int, int, int, int]
Dtype = np.dtype[Any]
# dask.compute, typed: it takes any delayed values and gives a tuple.
_compute: Callable[..., tuple[Any, ...]] = dask.compute

__all__ = ["read_events", "read_tags", "ends", "frames"]

TagKind = Literal["elapsed_time", "horiz_bed_pos", "lost_event_tally"]
_TAG_DTYPES = {
    "elapsed_time": ELAPSED_TIME_DTYPE,
    "horiz_bed_pos": HORIZ_BED_POS_DTYPE,
    "lost_event_tally": LOST_EVENT_TALLY_DTYPE,
}
_DEFAULT_CHUNK = 1 << 22  # 32 MiB of packets: 4 Mi packets a partition
_LEAST_CHUNK = 1 << 16  # 512 KiB: the least a chunk is cut to, to make a multiple of the workers

#: The words of the error a task raises for a file that is not the one its
#: graph was built for.
CHANGED = "changed since the graph was built"

#: The words of the error for events that cannot be indexed by ms.
FALLS_BACK = "%s: the ms falls back between pkt_cnt %d and %d: its events cannot be indexed by ms"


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

#: The stream's time as of a packet: (ms, hbp_se), NO_MS and NO_HBP before
#: the first tag of each kind.
Time = tuple[int, int]
NO_TIME: Time = (NO_MS, NO_HBP)


class Piece(NamedTuple):
    """A stretch of a file that a partition reads: `length` bytes from
    `offset` taken as a stream, its first packet's pkt_cnt base + 1."""
    offset: int
    length: int
    base: int


class Start(NamedTuple):
    """What a piece takes from the pieces before it in its file: whether
    every packet before it is in sync, and the stream's time as of it."""
    ok: bool
    time: Time


def _scan_chunks(path: str, planned: Identity, pieces: Sequence[Piece], time: bool) -> Sequence[Mapping[str, Any]]:
    """Each piece's bytes taken as a stream: its in-sync packets up to its
    first packet out of sync, whether one ended them and, with `time`, what
    its tags say of the time."""
    _check(path, planned)
    scans = [_pkt64.scan_chunk(file_name(path), path, p.offset, p.length, time) for p in pieces]
    _check(path, planned)
    return scans


#: The most packets a scan task takes, of as many pieces as fit (one at
#: least): a task costs the scheduler far more than a scan of a few
#: thousand packets, and the scans, having no inputs, are handed to the
#: workers about one at a time, each after a round trip to the scheduler.
_SCAN_PACKETS = _DEFAULT_CHUNK


def _runs(pieces: Sequence[Piece]) -> list[list[Piece]]:
    """The pieces in runs of _SCAN_PACKETS packets at most (or of one)."""
    runs: list[list[Piece]] = []
    size = 0
    for p in pieces:
        if not runs or size + p.length > 8 * _SCAN_PACKETS:
            runs.append([])
            size = 0
        runs[-1].append(p)
        size += p.length
    return runs


def _after(time: Time, scan: Mapping[str, Any]) -> Time:
    """The time after a piece that started at `time`: its own last tags', where
    it has any."""
    ms, hbp = scan.get("time", NO_TIME)
    return (time[0] if ms == NO_MS else ms, time[1] if hbp == NO_HBP else hbp)


def _starts(runs: Sequence[Sequence[Mapping[str, Any]]]) -> list[Start]:
    """Each piece's Start, from the scans of the pieces before it, run by run
    (one task a file: a prefix over their small end states, not a chain of
    tasks)."""
    out = [Start(True, NO_TIME)]
    for scan in (scan for run in runs for scan in run):
        ok, time = out[-1]
        clean = scan["end"] is not None and scan["end"]["kind"] == "end_of_input"
        out.append(Start(ok and clean, _after(time, scan)))
    return out


def _decode(path: str, planned: Identity, piece: Piece, dtype: Dtype, time: Time,
            head: bool = False) -> Mapping[str, Any]:
    """The piece's columns, the event fields of `dtype` only; with `head` only
    those of its packets before its first elapsed-time tag."""
    _check(path, planned)
    parts = _pkt64.decode_chunk_columns(file_name(path), path, piece.offset, piece.length, piece.base,
                                        list(dtype.names or ()), time, head)
    _check(path, planned)
    return parts


def _stream_ms(parts: Mapping[str, Any], kind: str, time: Time) -> Any:
    """The stream's ms as of each row of `kind` (an elapsed-time tag's own: it
    opens its interval), as a window takes it."""
    et = parts["elapsed_time"]
    if kind == "elapsed_time":
        return et["ms"].astype(np.int64)
    rows = parts[kind]["pkt_cnt"]
    if kind == "events" and "ms" in parts["events"]:
        return parts["events"]["ms"]
    # The ms of the last elapsed-time tag before each row, or the piece's own.
    ms = np.concatenate([[time[0]], et["ms"].astype(np.int64)])
    return ms[np.searchsorted(et["pkt_cnt"], rows)]


def _rows(parts: Mapping[str, Any], kind: str, time: Time, window: Optional[tuple[int, int]]) -> Any:
    """The rows of `kind`, as a dict of arrays, only those of the window."""
    rows = parts[kind]
    if window is None:
        return rows
    ms = _stream_ms(parts, kind, time)
    keep = (ms != NO_MS) & (ms >= window[0]) & (ms < window[1])
    return {k: v[keep] for k, v in rows.items()}


def _chunk_frame(starts: Sequence[Start], j: int, near: Any, path: str, planned: Identity, piece: Piece, dtype: Dtype,
                 kind: str, columns: Sequence[str], file_no: int, files: list[str],
                 window: Optional[tuple[int, int]]) -> pd.DataFrame:
    """The partition of piece j, from the Starts of its file's pieces (taken
    whole: taking one out would be a task of its own). `near` is not used:
    a scan, taken so that the scheduler may run the task where that scan
    ran rather than where the Starts were folded, with every other piece
    of the file."""
    start = starts[j]
    if not start.ok:
        return _meta(_TAG_DTYPES.get(kind, dtype), columns, files)
    parts = _decode(path, planned, piece, dtype, start.time)
    return _frame(_rows(parts, kind, start.time, window), columns, file_no, files)


def _ms_frame(path: str, planned: Identity, pieces: Sequence[tuple[Piece, Time]], after: Optional[tuple[Piece, Time]],
              first: bool, dtype: Dtype, columns: Sequence[str], file_no: int, files: list[str],
              bounds: tuple[int, int, bool], window: Optional[tuple[int, int]]) -> pd.DataFrame:
    """A partition of a frame indexed by ms: the events of `pieces` from the
    first one's first elapsed-time tag on (from its start for a file's
    first), and of the piece `after` up to its first: every event of the
    intervals the pieces open. `bounds`: the least and the greatest ms the
    partition may hold, and whether the greatest is too; an ms that falls
    back, which the plan could not see, raises ValueError."""
    got = []
    for k, (piece, time) in enumerate(pieces):
        parts = _decode(path, planned, piece, dtype, time)
        ev = _rows(parts, "events", time, window)
        if k == 0 and not first:
            # Those before its first tag belong to the partition before.
            cut = ev["pkt_cnt"] > parts["elapsed_time"]["pkt_cnt"][0]
            ev = {c: v[cut] for c, v in ev.items()}
        got.append(ev)
    if after is not None:
        got.append(_rows(_decode(path, planned, after[0], dtype, after[1], head=True), "events", after[1], window))
    ev = {c: np.concatenate([g[c] for g in got]) for c in got[0]}
    ms = ev["ms"]
    least, greatest, closed = bounds
    falls = np.flatnonzero(ms[1:] < ms[:-1])
    if len(falls) or (len(ms) and (ms[0] < least or ms[-1] > greatest or (ms[-1] == greatest and not closed))):
        at = falls[0] if len(falls) else 0
        raise ValueError(FALLS_BACK % (path, int(ev["pkt_cnt"][at]), int(ev["pkt_cnt"][min(at + 1, len(ms) - 1)])))
    return _ms_frame_of(ev, columns, file_no, files)


def _ms_frame_of(ev: Any, columns: Sequence[str], file_no: int, files: list[str]) -> pd.DataFrame:
    """A partition indexed by ms, with pkt_cnt, `columns` and file."""
    frame = _frame(ev, columns, file_no, files).reset_index()
    frame.index = pd.Index(ev["ms"], name="ms")
    return frame


def _scan_file(path: str, planned: Identity, recover: bool) -> Mapping[str, Any]:
    _check(path, planned)
    scan = _pkt64.scan_file(file_name(path), path, 0, recover)
    _check(path, planned)
    return scan


# ---------------------------------------------------------------- graphs


def _workers() -> int:
    """The threads of the workers of the current Dask client, or of this
    machine when there is none."""
    try:
        from distributed import get_client
        info: Mapping[str, Any] = get_client().scheduler_info()  # type: ignore[no-untyped-call]
        return max(1, sum(int(w.get("nthreads", 1)) for w in info["workers"].values()))
    except (ImportError, ValueError, KeyError):
        return os.cpu_count() or 1


def _split(packets: int, chunk_packets: Optional[int], workers: int) -> list[int]:
    """Where `packets` packets are cut into chunks of about equal size: at most
    chunk_packets each or, with none given, about _DEFAULT_CHUNK each and as
    many as a multiple of the workers, but no fewer than _LEAST_CHUNK
    packets each."""
    n = -(-packets // (chunk_packets or _DEFAULT_CHUNK))
    if chunk_packets is None:
        # Never so many that a chunk's tasks cost more than its reading.
        n = min(-(-n // workers) * workers, -(-packets // _LEAST_CHUNK))
    n = max(1, min(n, packets))
    return [k * packets // n for k in range(n + 1)]


class _Info(NamedTuple):
    """What the client knows of a piece before it is read (from its scan or
    from an index): its Start, the least and greatest ms of its
    elapsed-time tags (None when it has none), the ms of its first, whether
    that one is its first packet, and whether an ms falls back in it."""
    start: Start
    bounds: Optional[tuple[int, int]]
    first_ms: int
    first_at_start: bool
    decreases: bool


def _infos(scans: Sequence[Mapping[str, Any]]) -> list[_Info]:
    out = []
    for start, scan in zip(_starts([scans]), scans):
        first = scan["first_ms"]
        out.append(_Info(start, scan["ms_bounds"], NO_MS if first is None else first[1],
                         first is not None and first[0] == 0, scan["decreases"]))
    return out


def _index_plan(slices: Sequence[tuple[int, ...]], chunk_packets: Optional[int],
                workers: int) -> tuple[list[Piece], list[_Info]]:
    """The pieces of a file whose index holds `slices` (its checkpoints, all
    in sync), each a run of whole slices of about equal size, and what the
    index says of them."""
    packets = sum(c[1] for c in slices)
    n = len(_split(packets, chunk_packets, workers)) - 1
    cuts = [k * len(slices) // min(n, len(slices)) for k in range(min(n, len(slices)) + 1)]
    pieces, infos = [], []
    greatest = NO_MS
    for lo, hi in zip(cuts, cuts[1:]):
        run = slices[lo:hi]
        offset, _, first_pkt_cnt, ms, hbp = run[0][:5]
        tagged = [(c[5], c[6]) for c in run if c[5] <= c[6]]
        decreases = False
        for least, most in tagged:
            decreases = decreases or least < greatest
            greatest = max(greatest, most)
        pieces.append(Piece(offset, 8 * sum(c[1] for c in run), first_pkt_cnt - 1))
        bounds = (min(t[0] for t in tagged), max(t[1] for t in tagged)) if tagged else None
        infos.append(_Info(Start(True, (ms, hbp)), bounds, tagged[0][0] if tagged else NO_MS, False, decreases))
    return pieces, infos


def _opens_with_time(path: str, planned: Identity) -> bool:
    """Whether the first packet of the file is an elapsed-time tag."""
    with open(path, "rb") as f:
        first = f.read(8)
    _check(path, planned)
    return len(first) == 8 and len(decode(first).elapsed_time) == 1


def _meets(info: _Info, window: tuple[int, int]) -> bool:
    """Whether a piece can hold a packet whose ms lies in the window."""
    t0, t1 = window
    ms = info.start.time[0]
    if ms != NO_MS and t0 <= ms < t1:
        return True
    return info.bounds is not None and info.bounds[0] < t1 and info.bounds[1] >= t0


class _File(NamedTuple):
    path: str
    where: str
    planned: Identity
    pieces: list[Piece]
    #: Each piece's Start: known, or the key of the task that gives them
    #: (one task a file, from the scans of every piece but the last).
    starts: Any
    infos: Optional[list[_Info]]
    #: Where a task gives the Starts, the key of each piece's scan (the
    #: last piece's, of the one before it).
    scans: Optional[list[Any]]


def _in_sync(starts: list[Start]) -> list[Start]:
    return [s._replace(ok=True) for s in starts]


def _plan_files(files: list[str], chunk_packets: Optional[int], recover: bool, time: bool, eager: bool,
                graph: dict[Any, Any], token: str) -> list[_File]:
    """Every file's pieces and their Starts; with `eager` (or from a fresh
    index) what the client knows of each piece too. The tasks the Starts
    take (each piece's scan, a fold a file) go into `graph`, their keys
    made of `token`."""
    workers = _workers() if chunk_packets is None else 1
    plans = [_plan(p) for p in files]
    indexes = [_pkt64.index_scan(file_name(w), w, recover) for w, _ in plans]
    segments: list[Any] = [ix["segments"] if ix is not None else None for ix in indexes]
    if recover:
        # The segments of every file without an index, found on the
        # workers, one task a file.
        todo = [k for k, ix in enumerate(indexes) if ix is None]
        for k, scan in zip(todo, _compute(*[dask.delayed(_scan_file)(*plans[k], True) for k in todo])):
            segments[k] = scan["segments"]
    out: list[_File] = []
    scans: list[Any] = []  # each file's scans, delayed or their keys, or None
    near: dict[int, list[Any]] = {}  # for each file with scan keys, each piece's
    for k, (path, (where, planned)) in enumerate(zip(files, plans)):
        ix = indexes[k]
        if not recover and ix is not None:
            # The index says all the graph needs: no scan.
            if ix["slices"]:
                pieces, infos = _index_plan(ix["slices"], chunk_packets, workers)
                # Whether the file opens with an elapsed-time tag (its first
                # events then have a time): its first packet says.
                infos[0] = infos[0]._replace(first_at_start=_opens_with_time(where, planned))
            else:
                pieces, infos = [Piece(0, 0, 0)], [_Info(Start(True, NO_TIME), None, NO_MS, False, False)]
            out.append(_File(path, where, planned, pieces, [i.start for i in infos], infos, None))
            scans.append(None)
            continue
        pieces = []
        if recover:
            for offset, packets, first in segments[k]:
                cuts = _split(packets, chunk_packets, workers)
                pieces += [Piece(offset + 8 * lo, 8 * (hi - lo), first - 1 + lo) for lo, hi in zip(cuts, cuts[1:])]
        else:
            size = planned[2]
            cuts = _split(size // 8, chunk_packets, workers)
            # The last piece takes the file's trailing fragment with it.
            pieces = [Piece(8 * lo, (size if hi == cuts[-1] else 8 * hi) - 8 * lo, lo) for lo, hi in zip(cuts, cuts[1:])]
        if pieces and (not recover or time or eager):
            if eager:
                scans.append([dask.delayed(_scan_chunks)(where, planned, run, True) for run in _runs(pieces)])
            else:
                # The last piece's scan is needed only to plan from.
                runs = _runs(pieces[:-1])
                keys = [("_scan_chunks-" + token, k, r) for r in range(len(runs))]
                graph.update((key, (_scan_chunks, where, planned, run, time)) for key, run in zip(keys, runs))
                scans.append(keys)
                # Each piece's run (the last piece's, the run before it).
                near[k] = [key for key, run in zip(keys, runs) for _ in run] + keys[-1:]
        else:
            scans.append(None)
        out.append(_File(path, where, planned, pieces, [Start(True, NO_TIME)] * len(pieces), None, None))
    if eager:
        done = iter(_compute(*[s for s in scans if s is not None]))
        for k, f in enumerate(out):
            if scans[k] is not None:
                infos = _infos([scan for run in next(done) for scan in run])
                if recover:  # every segment is in sync
                    infos = [i._replace(start=i.start._replace(ok=True)) for i in infos]
                out[k] = f._replace(starts=[i.start for i in infos], infos=infos)
    else:
        for k, f in enumerate(out):
            if scans[k]:
                key = ("_starts-" + token, k)
                graph[key] = (_in_sync, (_starts, scans[k])) if recover else (_starts, scans[k])
                out[k] = f._replace(starts=key, scans=near[k])
    return out


def _partitions(files: list[str], kind: str, dtype: Dtype, columns: Sequence[str], chunk_packets: Optional[int],
                recover: bool, time: bool, window: Optional[tuple[int, int]], graph: dict[Any, Any],
                token: str) -> tuple[list[Any], list[Any]]:
    """The tasks of every file's partitions (the tasks they take put into
    `graph`), and the divisions by pkt_cnt (known for one file)."""
    frames: list[Any] = []
    divisions: list[Any] = []
    # The `file` column's categories: each path once, as given, in the
    # order given.
    names = list(dict.fromkeys(files))
    last = 0
    for f in _plan_files(files, chunk_packets, recover, time, window is not None, graph, token):
        file_no = names.index(f.path)
        for j, piece in enumerate(f.pieces):
            if f.infos is not None and (not f.infos[j].start.ok or (window and not _meets(f.infos[j], window))):
                continue
            # The key of the Starts whole (one task a file) and, to place
            # the task beside it, the scan of its piece; a known Start alone
            # (a file's first piece's always is).
            if f.scans and j > 0:
                starts, at, near = f.starts, j, f.scans[j]
            elif f.scans:
                starts, at, near = [Start(True, NO_TIME)], 0, None
            else:
                starts, at, near = [f.starts[j]], 0, None
            frames.append((_chunk_frame, starts, at, near, f.where, f.planned, piece, dtype, kind, columns, file_no,
                           names, window))
            divisions.append(piece.base + 1)
            last = piece.base + max(piece.length // 8, 1)
    if not frames:
        return [(_meta, _TAG_DTYPES.get(kind, dtype), columns, names)], [None, None]
    divisions.append(last)
    return frames, (divisions if len(files) == 1 else [None] * (len(frames) + 1))


def _collection(graph: dict[Any, Any], name: str, frames: list[Any], meta: pd.DataFrame,
                divisions: Sequence[Any]) -> dd.DataFrame:
    """The frame whose partitions are the tasks `frames`, with the tasks
    they take in `graph`: one layer, each partition's key its own task
    (no alias of a delayed value, no graph of its own to merge)."""
    graph.update(((name, i), task) for i, task in enumerate(frames))
    layers = HighLevelGraph({name: graph}, {name: set()})
    return cast(dd.DataFrame, new_dd_object(layers, name, meta, tuple(divisions)))  # type: ignore[no-untyped-call]


def _ms_partitions(files: list[str], dtype: Dtype, columns: Sequence[str], chunk_packets: Optional[int],
                   recover: bool, window: Optional[tuple[int, int]], graph: dict[Any, Any],
                   token: str) -> tuple[list[Any], list[Any]]:
    """The tasks of the partitions of a frame of events indexed by ms, and its
    divisions: a partition for every run of pieces from one with an
    elapsed-time tag up to the next such, with every event of the intervals
    its tags open."""
    names = list(dict.fromkeys(files))
    frames: list[Any] = []
    divisions: list[Any] = []
    top = NO_MS
    before: Optional[tuple[str, int]] = None  # the file before, and its greatest ms
    for f in _plan_files(files, chunk_packets, recover, True, True, graph, token):
        assert f.infos is not None
        file_no = names.index(f.path)
        n = next((j for j, i in enumerate(f.infos) if not i.start.ok), len(f.pieces))
        pieces, infos = f.pieces[:n], f.infos[:n]
        heads = [0] + [j for j in range(1, n) if infos[j].bounds is not None]
        ends = heads[1:] + [n]
        lows = [infos[0].first_ms if infos[0].first_at_start else NO_MS] + [infos[j].first_ms for j in heads[1:]]
        highs = []
        for g, (a, b) in enumerate(zip(heads, ends)):
            tagged = [i.bounds[1] for i in infos[a:b] if i.bounds is not None]
            highs.append(max(tagged) if tagged else NO_MS)
            if any(i.decreases for i in infos[a:b]) or (g > 0 and lows[g] <= highs[g - 1]):
                lo, hi = pieces[heads[g - 1] if g > 0 else a], pieces[b - 1]
                raise ValueError(FALLS_BACK % (f.path, lo.base + 1, hi.base + max(hi.length // 8, 1)))
        if before is not None and lows[0] <= before[1]:
            raise ValueError("%s: its ms does not begin after those of %s end: the files cannot be indexed by ms "
                             "as one frame" % (f.path, before[0]))
        before = (f.path, highs[-1])
        for g, (a, b) in enumerate(zip(heads, ends)):
            last = b == n
            bounds = (lows[g], highs[g] if last else lows[g + 1], last)
            if window and not (bounds[0] < window[1] and bounds[1] >= window[0]):
                continue
            run = [(pieces[j], infos[j].start.time) for j in range(a, b)]
            after = None if last else (pieces[b], infos[b].start.time)
            frames.append((_ms_frame, f.where, f.planned, run, after, g == 0, dtype, columns, file_no, names, bounds,
                           window))
            divisions.append(bounds[0])
            top = bounds[1]
    if not frames:
        return [(_ms_meta, dtype, columns, names)], [None, None]
    return frames, [*divisions, top]


def _ms_meta(dtype: Dtype, columns: Sequence[str], files: list[str]) -> pd.DataFrame:
    return _ms_frame_of(np.zeros(0, dtype), columns, 0, files)


def _chunk_arg(value: Any) -> Optional[int]:
    return None if value is None else count("chunk_packets", value)


def read_events(
    paths: Union[PathLike, Sequence[PathLike]],
    *,
    chunk_packets: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    recover: bool = False,
    ms: Optional[tuple[int, int]] = None,
    index: Literal["pkt_cnt", "ms"] = "pkt_cnt",
) -> dd.DataFrame:
    """The events of every file, as one Dask dataframe.

    A partition for every chunk of each file (or, with recover=True, of
    each in-sync segment), indexed by pkt_cnt, with the event fields as
    columns (only those of `fields`, when given) and ``file``, the path
    each row comes from. Divisions are known for one file. The time fields
    carry across chunks: equal to pkt64.read's.

    Parameters
    ----------
    paths : path or sequence of paths
        The files (str, bytes or os.PathLike), each read by its absolute
        path on the workers.
    chunk_packets : int, optional
        The most packets a partition, at least 1; chunks of a file are cut
        of about equal size. By default about 2**22 each, as many as a
        multiple of the current client's worker threads (of this machine's
        processors without one), but no fewer than 2**16 each. Behind a
        fresh index a chunk is a run of whole checkpoints.
    fields : sequence of str, optional
        The event fields to keep as columns (all of them by default; the
        time fields "ms" and "hbp_se" only when named).
    recover : bool, default False
        Read on after a packet out of sync, as ``pkt64.read(...,
        on_sync_error="recover")`` does.
    ms : (int, int), optional
        Only the events whose ms lies in [t0, t1), as ``pkt64.read(...,
        ms=(t0, t1))`` gives them; only chunks that can hold one are read.
    index : {"pkt_cnt", "ms"}, default "pkt_cnt"
        "ms": the events indexed by ms, with pkt_cnt a column and known
        divisions, so that ``.loc[t0:t1]`` reads only the partitions it
        needs. The ms must never fall back: ValueError where it does.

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
        An argument of the wrong type or out of its range, or no path;
        with index="ms", an ms that falls back (at the call, or when
        computed where an index hid it).

    Examples
    --------
    >>> events = pkt64.dask.read_events("pattern.bin", chunk_packets=500, fields=("tof",))
    >>> events.npartitions, int(events.tof.sum().compute())
    (3, -256)

    """
    files = _paths(paths)
    dtype = events_dtype(fields)
    names = dtype.names or ()
    chunk_packets, recover = _chunk_arg(chunk_packets), flag("recover", recover)
    choice("index", index, ("pkt_cnt", "ms"))
    window = None if ms is None else window_arg("ms", ms)
    timed = any(n in TIME_FIELDS for n in names)
    # pkt_cnt is always decoded, and ms where the window or the index needs it.
    wanted = ("pkt_cnt",) + tuple(n for n in names if n != "pkt_cnt")
    if (window is not None or index == "ms") and "ms" not in names:
        wanted += ("ms",)
    dtype = events_dtype(wanted)
    columns = [n for n in names if n != "pkt_cnt"]
    meta_files = list(dict.fromkeys(files))
    graph: dict[Any, Any] = {}
    token = uuid.uuid4().hex
    if index == "ms":
        columns = [n for n in columns if n != "ms"]
        frames, divisions = _ms_partitions(files, dtype, columns, chunk_packets, recover, window, graph, token)
        meta = _ms_meta(dtype, columns, meta_files)
    else:
        frames, divisions = _partitions(files, "events", dtype, columns, chunk_packets, recover,
                                        timed or window is not None, window, graph, token)
        meta = _meta(dtype, columns, meta_files)
    return _collection(graph, "pkt64-events-" + token, frames, meta, divisions)


def read_tags(
    paths: Union[PathLike, Sequence[PathLike]],
    kind: TagKind,
    *,
    chunk_packets: Optional[int] = None,
    recover: bool = False,
    ms: Optional[tuple[int, int]] = None,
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
    chunk_packets, recover, ms
        As in read_events: with `ms`, the tags whose ms lies in [t0, t1)
        (an elapsed-time tag's own, the others' the stream's before them).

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
    chunk_packets, recover = _chunk_arg(chunk_packets), flag("recover", recover)
    window = None if ms is None else window_arg("ms", ms)
    tag_dtype = _TAG_DTYPES[kind]
    columns = [n for n in tag_dtype.names or () if n != "pkt_cnt"]
    # The events themselves are not needed: only their count is decoded.
    graph: dict[Any, Any] = {}
    token = uuid.uuid4().hex
    frames, divisions = _partitions(files, kind, events_dtype(("pkt_cnt",)), columns, chunk_packets, recover,
                                    window is not None, window, graph, token)
    return _collection(graph, "pkt64-tags-" + token, frames, _meta(tag_dtype, columns, list(dict.fromkeys(files))),
                       divisions)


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
