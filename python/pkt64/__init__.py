"""pkt64: acquisition files of 64-bit packets, straight into numpy arrays.

A file is nothing but packets of 8 bytes: the 32-bit words ew1 then ew2,
each least significant byte first. A packet is in sync when ew1 bit 31 is 0
and ew2 bit 31 is 1; ew1 bit 30 tells an event packet (0) from a tag packet
(1). Event packets carry one detected event (ax, bx, xe, ay, by, ae, be, a
signed tof and a prompt flag); tag packets carry the elapsed time in ms, the
horizontal bed position or the lost-event tally. Every complete in-sync
packet is counted from 1 (pkt_cnt), exactly as pkt64dump numbers its lines.

Reading
    read(path)              the whole file as one Result
    iter_read(path, batch)  the same, batch by batch, in constant memory (an
                            iterator and a context manager)
    decode(data)            packets already in memory (bytes, buffers, arrays)
    read_columns(path)      read(path, layout="columns")
    read_frames(path)       read_columns(path).to_pandas()
    frames(path, width_ms)  a table of frames of elapsed time: the events,
                            the lost events and the rates of each

A Result holds one numpy structured array per kind of packet (events,
elapsed_time, horiz_bed_pos, lost_event_tally; their dtypes are EVENT_DTYPE
and the others below), the count of unrecognised tags, and `end`: how the
packets ended; with layout="columns", Columns hold one array per field
instead. Reading stops at the first packet out of sync, as pkt64dump does:
the result holds every packet before it and `end` says where it is; with
on_sync_error="raise" SyncError is raised instead, with "recover" reading
goes on after it. The three readers take the same keywords (layout=,
on_sync_error=, threads=, fields=, and strict= and recover=, the older
spellings of on_sync_error). A file that cannot be opened or read raises
OSError with errno and filename set. An argument of the wrong type raises
TypeError, a value out of its range ValueError, each naming the parameter:
threads= is an int from 1 to MAX_THREADS (1024) or None; strict= and
recover= are True or False.

Writing
    encode_events(...)      event fields -> packets
    encode_elapsed_time(ms), encode_horiz_bed_pos(hbp),
    encode_lost_event_tally(lost)
    write(path, packets)    a packet file
    test_pattern()          the 11432 bytes that pkt64gen writes

Exporting (pkt64.export: h5py, zarr)
    to_hdf5(path, out)      a file's columns into an HDF5 file, streaming
    to_zarr(path, out)      the same into a zarr store

Packets are numpy arrays of PACKET_DTYPE, two little-endian words ew1 and
ew2, so that their bytes are a file's bytes on every host: join them with
numpy.concatenate and write them with write().

A session on the test pattern (pkt64gen pattern.bin):

    >>> import numpy, pkt64
    >>> run = pkt64.read("pattern.bin")
    >>> len(run.events), run.end
    (1399, End(kind='end_of_input', pkt_cnt=1429, fragment=0, offset=None, words=None))
    >>> numpy.histogram(run.events["tof"], bins=4, range=(-256, 256))[0]
    array([ 128,  128, 1015,  128])
    >>> prompt_events = run.events[run.events["prompt"]]
"""

import os
import stat
from typing import (Any, Callable, Generator, Generic, Iterator, Literal, Mapping, Optional, Protocol, Sequence, TypeVar, Union,
                    cast, overload)

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _args, _pkt64, _progress
from ._types import Columns, End, Frames, Gap, PathLike, Result, SyncError, Words
from ._frames import FRAME_DTYPE, FrameTable, table_of as _frame_table

__all__ = [
    "EVENT_DTYPE",
    "ELAPSED_TIME_DTYPE",
    "HORIZ_BED_POS_DTYPE",
    "LOST_EVENT_TALLY_DTYPE",
    "PACKET_DTYPE",
    "EVENT_FIELDS",
    "TIME_FIELDS",
    "NO_MS",
    "NO_HBP",
    "RESYNC_PACKETS",
    "INPUT_CHANGED",
    "MAX_THREADS",
    "End",
    "Gap",
    "Result",
    "Columns",
    "Frames",
    "read_columns",
    "read_frames",
    "frames",
    "FrameTable",
    "FRAME_DTYPE",
    "SyncError",
    "Words",
    "BatchReader",
    "read",
    "iter_read",
    "decode",
    "index",
    "encode_events",
    "encode_elapsed_time",
    "encode_horiz_bed_pos",
    "encode_lost_event_tally",
    "write",
    "test_pattern",
    "simulate",
    "to_hdf5",
    "to_zarr",
]

from ._version import __version__ as __version__  # project(VERSION) of the CMake build
from .simulate import simulate  # a synthetic run (numpy only)
from .export import to_hdf5, to_zarr  # h5py, zarr: imported when called

#: One event: pkt_cnt (uint64); ax, bx (0..63), xe (0..255), ay, by
#: (0..127), ae, be (0..255), all uint8; tof (int16, -256..255, the signed
#: value) and prompt (bool).
#: Packed, 18 bytes a record.
EVENT_DTYPE: "np.dtype[Any]" = _pkt64.EVENT_DTYPE
#: One elapsed-time tag: pkt_cnt (uint64), ms (uint32, 0..0x1FFFFFFF).
ELAPSED_TIME_DTYPE: "np.dtype[Any]" = _pkt64.ELAPSED_TIME_DTYPE
#: One bed-position tag: pkt_cnt (uint64), hbp (uint32, the raw 24-bit
#: payload) and hbp_se (int32, sign-extended from payload bit 19).
HORIZ_BED_POS_DTYPE: "np.dtype[Any]" = _pkt64.HORIZ_BED_POS_DTYPE
#: One lost-event tally tag: pkt_cnt (uint64), lost (uint32, 0..0xFFFFFF).
LOST_EVENT_TALLY_DTYPE: "np.dtype[Any]" = _pkt64.LOST_EVENT_TALLY_DTYPE
#: One packet as it lies in a file: ew1 and ew2, little-endian uint32.
PACKET_DTYPE: "np.dtype[Any]" = _pkt64.PACKET_DTYPE

#: The event fields a result can keep (`fields=`), in EVENT_DTYPE's order.
EVENT_FIELDS: tuple[str, ...] = _args.EVENT_FIELDS

#: The fields an event gets when asked for (fields=("tof", "ms")): "ms",
#: the ms of the last elapsed-time tag before it, and "hbp_se", the signed
#: bed position of the last bed-position tag before it, int32 each, exact on
#: any number of threads; NO_MS (-1) and NO_HBP (-2**31, outside the 20-bit
#: range of positions) before the first such tag.
TIME_FIELDS: tuple[str, ...] = _args.TIME_FIELDS
NO_MS: int = _args.NO_MS
NO_HBP: int = _args.NO_HBP

#: The most threads= a call takes: 1024, whatever the machine.
MAX_THREADS: int = _args.MAX_THREADS

#: After a packet out of sync, recovery looks for the next byte offset from
#: which this many packets in a row are in sync.
RESYNC_PACKETS: int = _pkt64.RESYNC_PACKETS

#: The errno of the OSError raised when an input changed while it was read
#: (a file rewritten, cut short or replaced between the passes over it):
#: its message says "changed while it was read" and names the file.
INPUT_CHANGED: int = _pkt64.INPUT_CHANGED


class BinaryFile(Protocol):
    """A binary file object read as a stream: anything with read(size) (or
    readinto) that gives bytes, as open(path, "rb"), gzip.open, lzma.open,
    bz2.open, io.BytesIO or a socket's makefile("rb") do."""

    def read(self, size: int = ..., /) -> bytes: ...


#: What read and iter_read read: a file's name, or a binary file object.
Source = Union[PathLike, BinaryFile]

Layout = Literal["records", "columns"]
OnSyncError = Literal["stop", "raise", "recover"]
_LAYOUTS = ("records", "columns")


def _result(parts: Mapping[str, Any], raises: bool) -> Result:
    e = parts["end"]
    end = None if e is None else End(**e)
    if raises and end is not None and end.kind == "out_of_sync":
        raise SyncError(end.pkt_cnt, cast(int, end.offset), cast(Words, end.words))
    gaps = [Gap(**g) for g in parts["gaps"]] if parts["gaps"] is not None else []
    return Result(
        parts["events"],
        parts["elapsed_time"],
        parts["horiz_bed_pos"],
        parts["lost_event_tally"],
        parts["unrecognised"],
        end,
        gaps,
    )


def _columns(parts: Mapping[str, Any], raises: bool) -> Columns:
    r = _result(dict(parts, events=None), raises)
    return Columns(parts["events"], parts["elapsed_time"], parts["horiz_bed_pos"], parts["lost_event_tally"],
                   r.unrecognised, r.end, r.gaps, parts["events_count"])


def _window(read_ms: Any, read_packets: Any, source: tuple[Any, ...], events: "np.dtype[Any]", layout: str,
            threads: int, recover: bool, ms: Any, packets: Any) -> Mapping[str, Any]:
    """The parts of the window ms=(t0, t1) or packets=(first, last), of a
    file or of bytes (`source`, the module's first arguments): of a Result
    for layout "records" (laid by the module), else of a Columns."""
    if ms is not None and packets is not None:
        raise ValueError("ms and packets choose a window each: give one of them")
    names, records = list(events.names or ()), events if layout == "records" else None
    if ms is not None:
        t0, t1 = _args.window("ms", ms)
        return cast(Mapping[str, Any], read_ms(*source, names, threads, recover, t0, t1, records))
    first, last = _args.window("packets", packets)
    first = max(first, 1)
    return cast(Mapping[str, Any],
                read_packets(*source, names, threads, recover, first - 1, max(last - first, 0), records))


def _regular(name: bytes) -> bool:
    """Whether `name` is a regular file, or cannot be looked up (the read
    then says why): a window of anything else is filtered as it is read."""
    try:
        return stat.S_ISREG(os.stat(name).st_mode)
    except (OSError, ValueError):
        return True


def _stream_window(ms: Any, packets: Any) -> tuple[Optional[tuple[int, int]], Optional[tuple[int, int]]]:
    """ms= and packets=, checked, as a stream's filter takes them."""
    if ms is not None and packets is not None:
        raise ValueError("ms and packets choose a window each: give one of them")
    return (None if ms is None else _args.window("ms", ms),
            None if packets is None else _args.window("packets", packets))


def _windowed(parts: Mapping[str, Any], layout: str, raises: bool) -> Union[Result, Columns]:
    return _columns(parts, raises) if layout == "columns" else _result(parts, raises)


def _records_of(cols: Columns, events: "np.dtype[Any]", n_events: int) -> Result:
    """The Result of Columns: each kind's fields laid into its records."""
    def table(dtype: "np.dtype[Any]", arrays: Mapping[str, Any], n: int) -> NDArray[Any]:
        out = np.empty(n, dtype)
        for f in dtype.names or ():
            out[f] = arrays[f]
        return out

    return Result(table(events, cols.events, n_events),
                  table(ELAPSED_TIME_DTYPE, cols.elapsed_time, len(cols.elapsed_time["pkt_cnt"])),
                  table(HORIZ_BED_POS_DTYPE, cols.horiz_bed_pos, len(cols.horiz_bed_pos["pkt_cnt"])),
                  table(LOST_EVENT_TALLY_DTYPE, cols.lost_event_tally, len(cols.lost_event_tally["pkt_cnt"])),
                  cols.unrecognised, cols.end, cols.gaps)


def _out_arrays(out: Optional[Union[Result, Columns]], layout: str, ms: Any, packets: Any) -> Optional[tuple[Any, ...]]:
    """The four kinds' arrays of out= for the module, or None."""
    if out is None:
        return None
    if not isinstance(out, Result if layout == "records" else Columns):
        raise TypeError("out must be a %s for layout=%r, not %s" % ("Result" if layout == "records" else "Columns",
                                                                  layout, type(out).__name__))
    if ms is not None or packets is not None:
        raise ValueError("out is for whole inputs: not with ms or packets")
    return (out.events, out.elapsed_time, out.horiz_bed_pos, out.lost_event_tally)


# One exact type for each layout: a Result for "records", Columns for
# "columns".
@overload
def read(
    path: Source,
    *,
    layout: Literal["records"] = ...,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    out: Optional[Result] = ...,
    progress: bool = ...,
) -> Result: ...


@overload
def read(
    path: Source,
    *,
    layout: Literal["columns"],
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    out: Optional[Columns] = ...,
    progress: bool = ...,
) -> Columns: ...


@overload
def read(
    path: Source,
    *,
    layout: Layout,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    out: Optional[Union[Result, Columns]] = ...,
    progress: bool = ...,
) -> Union[Result, Columns]: ...


def read(
    path: Source,
    *,
    layout: Layout = "records",
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
    ms: Optional[tuple[int, int]] = None,
    packets: Optional[tuple[int, int]] = None,
    allow_compressed: bool = False,
    out: Optional[Union[Result, Columns]] = None,
    progress: bool = False,
) -> Union[Result, Columns]:
    """Reads a whole packet file into a Result (or Columns).

    A trailing fragment of 1 to 7 bytes is dropped (``result.end.fragment``).
    Any file name is a file: "-" is no standard input (use "/dev/stdin").

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        The file. A regular file is decoded straight into the arrays;
        anything else (a pipe) is read as a stream, in one pass, into arrays
        that grow in place. A binary file object (``open(f, "rb")``,
        ``gzip.open(f)``, ``lzma.open``, ``bz2.open``, io.BytesIO, a
        socket's ``makefile("rb")``, a subprocess's stdout) is read as a
        stream too, from where it stands, with its readinto (else read) in
        large blocks, and left open; packets are counted from its first
        byte read. A text-mode one raises TypeError.
    layout : {"records", "columns"}, default "records"
        "records": a Result, one structured array per kind; "columns":
        Columns, one array per field (as read_columns gives).
    on_sync_error : {"stop", "raise", "recover"}, default "stop"
        What the first packet out of sync does: "stop": the result holds
        every packet before it, and ``result.end`` says where it is;
        "raise": SyncError is raised instead of a result; "recover": find
        the next byte offset (at any alignment) from which RESYNC_PACKETS
        packets in a row are in sync and decode on from there.
        ``result.gaps`` then lists what was skipped, and pkt_cnt goes on
        counting in-sync packets across the gaps. Recovery needs a regular
        file.
    threads : int, optional
        A regular file, or bytes in memory, is decoded on this many threads,
        1 to MAX_THREADS (None: as many as help); every count gives the same
        result. Pipes and devices are read as a stream.
    fields : sequence of str, optional
        The event fields to keep, e.g. ``("pkt_cnt", "tof", "prompt")``
        (EVENT_FIELDS: all of them): the events then hold only those, so
        memory scales with them.
    strict, recover : bool, default False
        The older spellings of on_sync_error: ``strict=True`` is "raise",
        ``recover=True`` is "recover" (both True: "raise"). Beside them
        on_sync_error must be "stop" or agree.
    ms : (int, int), optional
        ``(t0, t1)``: only the packets whose ms lies in [t0, t1), in ms. A
        packet's ms is that of the last elapsed-time tag before it (a tag's,
        its own). Found from the file's scan (or its index, see index)
        without decoding the rest: only the stretches whose elapsed times
        can meet the window are read again, so an ms that falls back
        somewhere is still exact. Each packet keeps its pkt_cnt in the whole
        stream. A pipe or a file object is filtered as it is read, to its
        end.
    packets : (int, int), optional
        ``(first, last)``: only the in-sync packets with
        ``first <= pkt_cnt < last``.
    allow_compressed : bool, default False
        A file compressed by zstd, gzip, xz, bzip2 or lz4 (told by its
        compressor's magic at its start, where a packet file would be out
        of sync within its first 16 packets) raises ValueError, which names
        the file and the format and says how to read it decompressed; True
        reads it as packets all the same, as ``pkt64info --any`` does.
    out : Result or Columns, optional
        Arrays to decode into instead of new ones: a Result for
        layout="records", Columns for "columns", say an earlier call's
        result, reused call after call, which spares the system handing out
        and zeroing fresh memory each time. Each array must be 1-D,
        contiguous, writable, of the dtype the call's own result would have
        (with Columns, every event field asked for and every tag column), and
        hold at least the input's number of its kind: an earlier result of
        the same input holds exactly enough, and for one too short
        ValueError names the size needed (nothing is written past an
        array's end; what out holds after the error is unspecified). The
        result's arrays are views of the first elements of out's, which the
        call overwrites (the rest are left as they were). A pipe, a device,
        a file object and a window (ms=, packets=) take no out.
    progress : bool, default False
        Show a bar on standard error (tqdm's, Debian's python3-tqdm) of
        the file's bytes that each pass has done: "run.bin: scan", then
        "run.bin: decode", updated a few times a second and taken away when
        the call returns or raises. A pipe, read in one pass as a stream,
        shows none.

    Returns
    -------
    Result or Columns
        A Result for layout="records", Columns for layout="columns".

    Raises
    ------
    OSError
        The file cannot be opened or read (errno and filename set), or it
        changed while it was read (errno INPUT_CHANGED); a file object's
        own OSError.
    SyncError
        With on_sync_error="raise", at the first packet out of sync.
    TypeError, ValueError
        An argument of the wrong type, or a value out of its range (each
        naming the parameter); ValueError for recovery on anything but a
        regular file, for a path with a null byte, and for a compressed
        file (see allow_compressed); for out, TypeError or ValueError naming
        the array that does not fit.
    ModuleNotFoundError
        progress=True without tqdm, before any work.

    Notes
    -----
    The GIL is released while the file is read and decoded; Ctrl-C raises
    KeyboardInterrupt within milliseconds. Memory: the result arrays, and
    64 KiB a thread; for files larger than memory use iter_read, fields=
    or pkt64.dask.

    Examples
    --------
    >>> run = pkt64.read("pattern.bin")
    >>> len(run.events), run.end
    (1399, End(kind='end_of_input', pkt_cnt=1429, fragment=0, offset=None, words=None))
    >>> run.elapsed_time[:2]
    array([( 1, 0), (44, 1)], dtype=[('pkt_cnt', '<u8'), ('ms', '<u4')])
    >>> pkt64.read("pattern.bin", layout="columns", fields=("tof",)).events["tof"][-3:]
    array([255,   0,   0], dtype=int16)

    """
    _args.choice("layout", layout, _LAYOUTS)
    on = _args.sync_error(on_sync_error, strict, recover)
    allowed = _args.flag("allow_compressed", allow_compressed)
    make: Callable[[Mapping[str, Any], bool], Union[Result, Columns]] = _result
    if layout == "columns":
        make = _columns
    if not isinstance(path, (str, bytes, os.PathLike)):
        _args.binary_file(path)
        _args.threads(threads)
        events = _args.events_dtype(fields)
        if on == "recover":
            raise ValueError("recovery needs a regular file, which can be read by offset")
        if _out_arrays(out, layout, ms, packets) is not None:
            raise ValueError("out is for regular files and data in memory, not a file object")
        parts = _pkt64.read_object(path, _args.object_name(path), events, layout == "columns",
                                   *_stream_window(ms, packets))
        if not allowed:
            _args.compressed(_args.object_name(path), parts.get("compressed"), False)
        return make(parts, on == "raise")
    name = _args.file_name(path)
    events, threads = _args.events_dtype(fields), _args.threads(threads)
    recover, raises = on == "recover", on == "raise"
    if not allowed:
        _args.compressed(path, _pkt64.file_compression(name), True)
    arrays = _out_arrays(out, layout, ms, packets)
    with _progress.shown(path, _args.flag("progress", progress)):
        if (ms is not None or packets is not None) and (recover or _regular(name)):
            window = _window(_pkt64.read_file_window, _pkt64.read_file_range, (name, os.fspath(path)), events,
                             layout, threads, recover, ms, packets)
            return _windowed(window, layout, raises)
        if ms is not None or packets is not None:
            # A pipe's window, filtered as it is read.
            parts = _pkt64.read_stream_window(name, os.fspath(path), events, layout == "columns",
                                              *_stream_window(ms, packets))
        elif layout == "records":
            parts = _pkt64.read_file(name, os.fspath(path), events, threads, recover, arrays)
        else:
            parts = _pkt64.read_file_columns(name, os.fspath(path), events, threads, recover, arrays)
        if not allowed:
            _args.compressed(path, parts.get("compressed"), False)  # a pipe's, found as it was read
        return make(parts, raises)


def read_columns(
    path: Source,
    *,
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
    ms: Optional[tuple[int, int]] = None,
    packets: Optional[tuple[int, int]] = None,
    allow_compressed: bool = False,
    progress: bool = False,
) -> Columns:
    """read(path, layout="columns", ...): read's values in Columns.

    One contiguous array per field, in its narrowest type, with read's
    other keywords.

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        The file, as read takes it.
    on_sync_error, threads, fields, strict, recover, ms, packets, allow_compressed, progress
        As in read.

    Returns
    -------
    Columns
        The events' and each tag kind's fields, one array each.

    Raises
    ------
    OSError, SyncError, TypeError, ValueError
        As read raises them.

    Examples
    --------
    >>> cols = pkt64.read_columns("pattern.bin", fields=("pkt_cnt", "prompt"))
    >>> cols.events["pkt_cnt"][:3], int(cols.events["prompt"].sum())
    (array([4, 5, 6], dtype=uint64), 1398)

    """
    return read(path, layout="columns", on_sync_error=on_sync_error, threads=threads, fields=fields, strict=strict,
                recover=recover, ms=ms, packets=packets, allow_compressed=allow_compressed,
                progress=progress)


def read_frames(path: Source, **kw: Any) -> Frames:
    """read_columns(path, ...).to_pandas(): pandas frames.

    A frame of the events and one of each tag kind, built on the decoded
    arrays without a copy, pkt_cnt a column. With ``fields=()`` the events
    frame has no column, and a row for every event, as ``read(fields=())``
    has a record for every event. Needs pandas (Debian's python3-pandas).

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        The file, as read takes it.
    **kw
        read_columns' keywords.

    Returns
    -------
    Frames
        The four frames.

    Raises
    ------
    OSError, SyncError, TypeError, ValueError
        As read raises them.

    Examples
    --------
    >>> frames = pkt64.read_frames("pattern.bin", fields=("tof", "prompt"))
    >>> frames.events.shape, list(frames.elapsed_time.columns)
    ((1399, 2), ['pkt_cnt', 'ms'])

    """
    return read_columns(path, **kw).to_pandas()


#: The widest span of ms that frames= takes: 2**53 in magnitude, exact as a
#: float, far beyond the 29 bits of an elapsed time.
_FRAME_MS_LIMIT = 2**53


def _frame_edges(width_ms: Optional[int], edges: Optional[ArrayLike], origin_ms: int) -> tuple[int, int, list[int]]:
    """(width_ms, origin_ms, edges) as the module takes them: a width of 0
    for edges."""
    def within(name: str, v: int) -> int:
        if not -_FRAME_MS_LIMIT <= v <= _FRAME_MS_LIMIT:
            raise ValueError("%s must lie within +-2**53 ms, not %d" % (name, v))
        return v

    origin = within("origin_ms", _args.integer("origin_ms", origin_ms))
    if edges is None:
        width = _args.integer("width_ms", 1000 if width_ms is None else width_ms)
        if width < 1:
            raise ValueError("width_ms must be at least 1, not %d" % width)
        return within("width_ms", width), origin, []
    if width_ms is not None:
        raise ValueError("width_ms and edges choose the frames each: give one of them")
    e = np.atleast_1d(_integers("edges", edges)).ravel()
    if e.size and not (e.min() >= -_FRAME_MS_LIMIT and e.max() <= _FRAME_MS_LIMIT):
        raise ValueError("edges must lie within +-2**53 ms")
    if e.size < 2 or np.any(e[1:] <= e[:-1]):
        raise ValueError("edges must be at least two ms, each greater than the one before")
    return 0, 0, [int(v) for v in e]


@overload
def frames(
    path: PathLike,
    width_ms: Optional[int] = ...,
    *,
    edges: Optional[ArrayLike] = ...,
    origin_ms: int = ...,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    strict: bool = ...,
    recover: bool = ...,
    progress: bool = ...,
) -> FrameTable: ...


@overload
def frames(
    path: Union[list[PathLike], tuple[PathLike, ...]],
    width_ms: Optional[int] = ...,
    *,
    edges: Optional[ArrayLike] = ...,
    origin_ms: int = ...,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    strict: bool = ...,
    recover: bool = ...,
    progress: bool = ...,
) -> list[FrameTable]: ...


def frames(
    path: Union[PathLike, list[PathLike], tuple[PathLike, ...]],
    width_ms: Optional[int] = None,
    *,
    edges: Optional[ArrayLike] = None,
    origin_ms: int = 0,
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    strict: bool = False,
    recover: bool = False,
    progress: bool = False,
) -> Union[FrameTable, list[FrameTable]]:
    """Cuts a run into frames of elapsed time: a row a frame.

    A packet's time is the ms of the last elapsed-time tag before it (an
    elapsed-time tag's, its own), as the "ms" field of read gives it, and
    it falls in the frame [start_ms, end_ms) that holds that ms, whatever
    the order of the ms in the file. Each row holds the frame's events
    (prompt and not), its lost-event tallies and their sum, its bed
    position, and its rates; the packets before the first elapsed-time tag,
    and those whose ms lies in no frame, are counted apart. Made in one pass
    on every thread, without decoding an event into memory: memory holds
    the rows, whatever the file's length.

    Parameters
    ----------
    path : str, bytes or os.PathLike, or a list or tuple of them
        The file (or, in a list, several: a table each). A regular file is
        read on many threads; anything else (a pipe) as a stream, in one
        pass.
    width_ms : int, optional
        Frames of this many ms (1 to 2**53; default 1000 without `edges`):
        frame k is [origin_ms + k * width_ms, origin_ms + (k + 1) *
        width_ms), k = 0, 1, ...; a row for each frame in which some
        packet falls, and none for a stretch of time that no elapsed-time
        tag names.
    edges : array_like of int, optional
        In place of a width: frame i is [edges[i], edges[i + 1]), with at
        least two edges, each greater than the one before; a row for each
        frame, with packets or not.
    origin_ms : int, default 0
        Where frames of a width start; an ms below it lies in no frame.
    on_sync_error : {"stop", "raise", "recover"}, default "stop"
        As in read: the frames of the packets before the first packet out
        of sync, SyncError, or those of every in-sync segment.
    threads : int, optional
        As in read; every count gives the same table.
    strict, recover : bool, default False
        The older spellings of on_sync_error, as in read.
    progress : bool, default False
        A bar of each pass, as in read ("run.bin: scan", then "run.bin:
        frames"); a bar a file.

    Returns
    -------
    FrameTable or list of FrameTable
        The frames, and how the stream ended; for a list of paths, a table
        for each, in their order.

    Raises
    ------
    OSError
        The file cannot be opened or read, or it changed while it was read
        (errno INPUT_CHANGED).
    SyncError
        With on_sync_error="raise", when a packet is out of sync.
    TypeError, ValueError
        An argument of the wrong type or out of its range, both width_ms
        and edges; ValueError for recovery on anything but a regular file,
        or a path with a null byte.
    ModuleNotFoundError
        progress=True without tqdm, before any work.

    Notes
    -----
    A frame's rate is its events a second of its width, and its
    corrected_rate that of its events and lost events together: a frame
    that the run covers in part (its first and last, mostly) shows a rate
    lower than the source's. A fresh index beside the file (see index)
    stands for the scan.

    Examples
    --------
    >>> table = pkt64.frames("pattern.bin", width_ms=2)
    >>> table.rows[["start_ms", "events", "prompt", "lost", "hbp_se"]][:2].tolist()
    [(0, 80, 80, 1, 0), (2, 213, 213, 5, -2)]
    >>> table.rows["corrected_rate"][:2]
    array([ 40500., 109000.])
    >>> edges = pkt64.frames("pattern.bin", edges=[0, 4, 9])
    >>> edges.rows["events"], int(edges.outside["packets"])
    (array([ 293, 1106], dtype=uint64), 3)

    """
    if isinstance(path, (list, tuple)):
        return [frames(p, width_ms, edges=edges, origin_ms=origin_ms, on_sync_error=on_sync_error, threads=threads,
                       strict=strict, recover=recover, progress=progress) for p in path]
    on = _args.sync_error(on_sync_error, strict, recover)
    width, origin, between = _frame_edges(width_ms, edges, origin_ms)
    name, n = _args.file_name(path), _args.threads(threads)
    with _progress.shown(path, _args.flag("progress", progress)):
        parts = _pkt64.frames_file(name, os.fspath(path), n, on == "recover", width, origin, between)
    table = _frame_table(parts)
    end = table.end
    if on == "raise" and end is not None and end.kind == "out_of_sync":
        raise SyncError(end.pkt_cnt, cast(int, end.offset), cast(Words, end.words))
    return table


@overload
def iter_read(
    path: Source,
    batch: int = ...,
    *,
    layout: Literal["records"] = ...,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    max_wait: Optional[float] = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    reuse: bool = ...,
    progress: bool = ...,
) -> "BatchReader[Result]": ...


@overload
def iter_read(
    path: Source,
    batch: int = ...,
    *,
    layout: Literal["columns"],
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    max_wait: Optional[float] = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    reuse: bool = ...,
    progress: bool = ...,
) -> "BatchReader[Columns]": ...


@overload
def iter_read(
    path: Source,
    batch: int = ...,
    *,
    layout: Layout,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    max_wait: Optional[float] = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    reuse: bool = ...,
    progress: bool = ...,
) -> "BatchReader[Any]": ...


def iter_read(
    path: Source,
    batch: int = 1 << 17,
    *,
    layout: Layout = "records",
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
    max_wait: Optional[float] = None,
    ms: Optional[tuple[int, int]] = None,
    packets: Optional[tuple[int, int]] = None,
    allow_compressed: bool = False,
    reuse: bool = False,
    progress: bool = False,
) -> "BatchReader[Any]":
    """Reads a packet file batch by batch, in constant memory.

    A Result (with layout="columns", Columns) for every `batch` in-sync
    packets: every one covers `batch`
    packets but the last, which may cover fewer and whose ``end`` (and
    ``gaps``, when recovering) says how the file ended; the other Results'
    ``end`` is None. Concatenated, the batches' arrays are what read gives,
    with the same keywords. Memory stays constant whatever the file's
    length: the batch's arrays and a fixed buffer. A pipe's batch is handed
    out once it is full or the pipe has ended (see max_wait). A batch of
    at most 2**20 packets is decoded into arrays made for a whole batch
    that no batch handed out still holds, of two the reader keeps (new
    ones when both are held), so that a loop that drops each batch as it
    goes takes no fresh memory for every batch; its arrays are views of
    those (copies, cut to size, when less than half full). A batch kept is
    never overwritten.

    Parameters
    ----------
    path : str, bytes, os.PathLike or binary file object
        The file, as read takes it: a file object is read batch by batch
        and left open.
    batch : int, default 2**17
        In-sync packets a batch, at least 1; one larger than the file gives
        one batch. The default's events take 2.25 MiB a batch at most (18
        bytes each, all fields), which stays in the processor's caches
        from one batch to the next: larger batches are no faster.
    layout : {"records", "columns"}, default "records"
        Results or Columns, as in read.
    on_sync_error : {"stop", "raise", "recover"}, default "stop"
        What the first packet out of sync does: "stop": the result holds
        every packet before it, and ``result.end`` says where it is;
        "raise": SyncError is raised instead of a result; "recover": find
        the next byte offset (at any alignment) from which RESYNC_PACKETS
        packets in a row are in sync and decode on from there.
        ``result.gaps`` then lists what was skipped, and pkt_cnt goes on
        counting in-sync packets across the gaps. Recovery needs a regular
        file.
    threads : int, optional
        A regular file, or bytes in memory, is decoded on this many threads,
        1 to MAX_THREADS (None: as many as help); every count gives the same
        result. Pipes and devices are read as a stream.
    fields : sequence of str, optional
        The event fields to keep, e.g. ``("pkt_cnt", "tof", "prompt")``
        (EVENT_FIELDS: all of them): the events then hold only those, so
        memory scales with them.
    strict, recover : bool, default False
        The older spellings of on_sync_error: ``strict=True`` is "raise",
        ``recover=True`` is "recover" (both True: "raise"). Beside them
        on_sync_error must be "stop" or agree.
    max_wait : float, optional
        Seconds: a pipe, a FIFO or a file object that has nothing more for
        now hands out the batch of what has come once max_wait has passed
        since the batch's first packet, full or not; never an empty batch.
        A file object is then read with its readinto1 (or read1) where it
        has one, and polled through its fileno(), so that bytes it holds
        read ahead may end a batch early. None: full batches, the last
        aside. A regular file never waits.
    ms, packets : (int, int), optional
        A window, as in read: the batches hold its packets alone, at most
        `batch` of them each, with their pkt_cnt in the whole stream; a
        batch that would hold none is passed over, the last aside. A
        regular file is scanned first and only the stretches whose
        elapsed times can meet the window are read; a pipe or a file
        object is filtered as it is read, to its end, so that an ms that
        falls back later is still in its window.
    allow_compressed : bool, default False
        As in read; a stream is refused by its first batch.
    reuse : bool, default False
        True: every batch is decoded into the arrays of the one before,
        made once for a whole batch of each kind, and its arrays are views
        of them: a batch is overwritten by the next one, so copy what is
        to outlive it. Spares a long read fresh memory for every batch
        even when batches are kept, and copies of the tags; `batch` is
        then at most 2**30. A regular file read with recovery
        or a window gives fresh arrays all the same.
    progress : bool, default False
        A bar on standard error (tqdm's, python3-tqdm) moved on by each
        batch's bytes, at its total after the last batch, and taken away
        when the iterator ends or is closed.

    Returns
    -------
    BatchReader
        An iterator of Results (or Columns) and a context manager. The file is opened by
        the call and closed at the end, or when the iterator is closed or
        collected.

    Raises
    ------
    OSError
        At the call if the file cannot be opened; a read error (or a file
        that changed while it was read) when the batch it happens in is
        read.
    SyncError
        With on_sync_error="raise", once the batches before the bad packet
        (and the packets before it in its batch) have been yielded.
    TypeError, ValueError
        As read raises them, at the call; a compressed stream's ValueError
        in place of its first batch.
    ModuleNotFoundError
        progress=True without tqdm, at the call.

    Notes
    -----
    The GIL is released while a batch is read and decoded. With
    on_sync_error="recover" the file, which must be a regular one, is
    first scanned whole on `threads` threads.

    Examples
    --------
    >>> with pkt64.iter_read("pattern.bin", 1000) as batches:
    ...     [(len(b.events), b.end) for b in batches]
    [(976, None), (423, End(kind='end_of_input', pkt_cnt=1429, fragment=0, offset=None, words=None))]

    """
    _args.choice("layout", layout, _LAYOUTS)
    on = _args.sync_error(on_sync_error, strict, recover)
    allowed = _args.flag("allow_compressed", allow_compressed)
    # Any batch beyond the module's 64 bits is longer than every file.
    batch = min(_args.count("batch", batch), (1 << 64) - 1)
    events, threads = _args.events_dtype(fields), _args.threads(threads)
    wait = _args.seconds("max_wait", max_wait)
    if _args.flag("reuse", reuse) and batch > 1 << 30:
        raise ValueError("batch must be at most 2**30 with reuse=True, not %d" % batch)
    if _args.flag("progress", progress):
        _progress.tqdm()  # before any work: ModuleNotFoundError if it is missing
    t, n = _stream_window(ms, packets)
    columns = layout == "columns"
    if not isinstance(path, (str, bytes, os.PathLike)):
        _args.binary_file(path)
        if on == "recover":
            raise ValueError("recovery needs a regular file, which can be read by offset")
        what: Any = _args.object_name(path)
        reader = _pkt64.FileReader.of_object(path, what, events, columns, wait, t, n, reuse)
    else:
        name = _args.file_name(path)
        if not allowed:
            _args.compressed(path, _pkt64.file_compression(name), True)
        what = path
        reader = _pkt64.FileReader(name, os.fspath(path), events, threads, on == "recover", columns, wait, t, n,
                                   reuse)

    def make(parts: Mapping[str, Any], raises: bool) -> Union[Result, Columns]:
        # A regular file's window of time comes in columns, whatever the
        # layout.
        if "events_count" in parts:
            cols = _columns(parts, raises)
            return cols if layout == "columns" else _records_of(cols, events, parts["events_count"])
        return _result(parts, raises)

    refuse = None if allowed else what
    batches = _batches(reader, batch, on == "raise", make, refuse, t or n)
    if progress:
        shown = os.path.basename(os.fsdecode(what)) if isinstance(path, (str, bytes, os.PathLike)) else str(what)
        bar = _progress.Bar(_progress.file_size(path), shown, True)
        batches = cast(Generator[Any, None, None], _progress.track(batches, bar, batch))
    made: "BatchReader[Any]" = BatchReader(batches)
    return made


_Batch = TypeVar("_Batch", Result, Columns)


class BatchReader(Iterator[_Batch], Generic[_Batch]):
    """The iterator iter_read returns, of Results or Columns.

    As a context manager it closes the file on leaving the block.

    Examples
    --------
    >>> with pkt64.iter_read("pattern.bin") as batches:
    ...     events = sum(len(b.events) for b in batches)
    >>> events
    1399

    """

    def __init__(self, batches: Generator[_Batch, None, None]):
        self._batches: Generator[_Batch, None, None] = batches

    def __next__(self) -> _Batch:
        return next(self._batches)

    def close(self) -> None:
        """Closes the file; the iterator gives nothing more."""
        self._batches.close()

    def __enter__(self) -> "BatchReader[_Batch]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _has_packets(parts: Mapping[str, Any]) -> bool:
    def count(kind: Any) -> int:  # records, or columns (a dict of arrays with pkt_cnt)
        return len(kind["pkt_cnt"]) if isinstance(kind, dict) else len(kind)

    return bool(
        parts.get("events_count", len(parts["events"]))
        or count(parts["elapsed_time"])
        or count(parts["horiz_bed_pos"])
        or count(parts["lost_event_tally"])
        or parts["unrecognised"]
    )


def _batches(reader: _pkt64.FileReader, batch: int, raises: bool, make: Any, refuse: Any,
             window: Any) -> Generator[Any, None, None]:
    # make: a Result or Columns from the parts of each batch; refuse: the
    # input's name, to refuse a compressed stream by, or None to read it;
    # window: whether one is read, whose batches may hold none of its
    # packets and are then passed over, the last aside.
    held: list[Mapping[str, Any]] = []  # batches of a stream that may yet turn out compressed
    try:
        while True:
            parts = reader.read(batch)
            if parts is None:
                return
            if refuse is not None:
                _args.compressed(refuse, parts.get("compressed"), False)
                # A stream that starts with a magic is told within its first
                # 16 packets: the batches before are held until then.
                if parts.get("undecided"):
                    held.append(parts)
                    continue
                for h in held:
                    yield make(h, raises)
                held = []
            if window and parts["end"] is None and not _has_packets(parts):
                continue
            try:
                yield make(parts, raises)
            except SyncError:
                # The packets before the bad one come first, then the error.
                if _has_packets(parts):
                    yield make(dict(parts, end=None, gaps=None), False)
                raise
            if parts["end"] is not None:
                return
    finally:
        reader.close()


def _as_bytes(data: Union[bytes, bytearray, memoryview, NDArray[Any]]) -> memoryview:
    if isinstance(data, np.ndarray):
        if data.dtype == PACKET_DTYPE:
            pass
        elif data.dtype.kind == "u" and data.dtype.itemsize == 4:
            data = data.astype("<u4", copy=False)  # words: ew1, ew2, ew1, ...
        elif data.dtype.kind == "u" and data.dtype.itemsize == 8:
            data = data.astype("<u8", copy=False)  # packets: ew1 | ew2 << 32
        elif data.dtype.kind == "u" and data.dtype.itemsize == 1:
            pass
        else:
            raise TypeError(
                "decode takes bytes, uint8, uint32 words, uint64 packets or PACKET_DTYPE arrays, not %s" % data.dtype
            )
        data = np.ascontiguousarray(data)
    view = data.data if isinstance(data, np.ndarray) else memoryview(data)
    if not view.c_contiguous:
        raise ValueError("the data must be contiguous")
    return view.cast("B")


# One exact type for each layout: a Result for "records", Columns for
# "columns".
@overload
def decode(
    data: Union[bytes, bytearray, memoryview, NDArray[Any]],
    *,
    layout: Literal["records"] = ...,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    out: Optional[Result] = ...,
) -> Result: ...


@overload
def decode(
    data: Union[bytes, bytearray, memoryview, NDArray[Any]],
    *,
    layout: Literal["columns"],
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    out: Optional[Columns] = ...,
) -> Columns: ...


@overload
def decode(
    data: Union[bytes, bytearray, memoryview, NDArray[Any]],
    *,
    layout: Layout,
    on_sync_error: OnSyncError = ...,
    threads: Optional[int] = ...,
    fields: Optional[Sequence[str]] = ...,
    strict: bool = ...,
    recover: bool = ...,
    ms: Optional[tuple[int, int]] = ...,
    packets: Optional[tuple[int, int]] = ...,
    allow_compressed: bool = ...,
    out: Optional[Union[Result, Columns]] = ...,
) -> Union[Result, Columns]: ...


def decode(
    data: Union[bytes, bytearray, memoryview, NDArray[Any]],
    *,
    layout: Layout = "records",
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
    ms: Optional[tuple[int, int]] = None,
    packets: Optional[tuple[int, int]] = None,
    allow_compressed: bool = False,
    out: Optional[Union[Result, Columns]] = None,
) -> Union[Result, Columns]:
    """Decodes packets held in memory into a Result (or Columns).

    As read decodes a file, with the same keywords; the sync rule and the
    fragment rule are read's.

    Parameters
    ----------
    data : bytes-like or numpy.ndarray
        The stream's bytes (bytes, bytearray, memoryview, mmap, a uint8
        array), a PACKET_DTYPE array, a numpy uint32 array of words (ew1,
        ew2, ew1, ...: an odd last word is a 4-byte fragment) or a uint64
        array of packets (ew1 in the low half).
    layout : {"records", "columns"}, default "records"
        A Result or Columns, as in read.
    on_sync_error : {"stop", "raise", "recover"}, default "stop"
        What the first packet out of sync does: "stop": the result holds
        every packet before it, and ``result.end`` says where it is;
        "raise": SyncError is raised instead of a result; "recover": find
        the next byte offset (at any alignment) from which RESYNC_PACKETS
        packets in a row are in sync and decode on from there.
        ``result.gaps`` then lists what was skipped, and pkt_cnt goes on
        counting in-sync packets across the gaps.
    threads : int, optional
        A regular file, or bytes in memory, is decoded on this many threads,
        1 to MAX_THREADS (None: as many as help); every count gives the same
        result. Pipes and devices are read as a stream.
    fields : sequence of str, optional
        The event fields to keep, e.g. ``("pkt_cnt", "tof", "prompt")``
        (EVENT_FIELDS: all of them): the events then hold only those, so
        memory scales with them.
    strict, recover : bool, default False
        The older spellings of on_sync_error: ``strict=True`` is "raise",
        ``recover=True`` is "recover" (both True: "raise"). Beside them
        on_sync_error must be "stop" or agree.
    ms : (int, int), optional
        ``(t0, t1)``: only the packets whose ms lies in [t0, t1), in ms. A
        packet's ms is that of the last elapsed-time tag before it (a tag's,
        its own). Found from the file's scan (or its index, see index)
        without decoding the rest: only the stretches whose elapsed times
        can meet the window are read again, so an ms that falls back
        somewhere is still exact. Each packet keeps its pkt_cnt in the whole
        stream.
    packets : (int, int), optional
        ``(first, last)``: only the in-sync packets with
        ``first <= pkt_cnt < last``.
    allow_compressed : bool, default False
        Bytes that are a compressed file, as read tells them, raise
        ValueError; True decodes them as packets all the same.
    out : Result or Columns, optional
        Arrays to decode into instead of new ones: a Result for
        layout="records", Columns for "columns", say an earlier call's
        result, reused call after call, which spares the system handing out
        and zeroing fresh memory each time. Each array must be 1-D,
        contiguous, writable, of the dtype the call's own result would have
        (with Columns, every event field asked for and every tag column), and
        hold at least the input's number of its kind: an earlier result of
        the same input holds exactly enough, and for one too short
        ValueError names the size needed (nothing is written past an
        array's end; what out holds after the error is unspecified). The
        result's arrays are views of the first elements of out's, which the
        call overwrites (the rest are left as they were). A pipe, a device
        and a window (ms=, packets=) take no out.

    Returns
    -------
    Result or Columns
        A Result for layout="records", Columns for layout="columns".

    Raises
    ------
    SyncError
        With on_sync_error="raise", at the first packet out of sync.
    TypeError
        `data` of another type, or an argument of the wrong type.
    ValueError
        Data that are not contiguous or are a compressed file, or an
        argument out of its range (out: an array too short, naming the size
        needed).

    Examples
    --------
    >>> run = pkt64.decode(pkt64.test_pattern()[:24])
    >>> run.elapsed_time["ms"], run.horiz_bed_pos["hbp_se"], run.end.pkt_cnt
    (array([0], dtype=uint32), array([0], dtype=int32), 3)
    >>> pkt64.decode(numpy.array([0x00010000, 0x80000000], numpy.uint32)).events["xe"]
    array([1], dtype=uint8)

    """
    _args.choice("layout", layout, _LAYOUTS)
    on = _args.sync_error(on_sync_error, strict, recover)
    events, threads = _args.events_dtype(fields), _args.threads(threads)
    view = _as_bytes(data)
    if not _args.flag("allow_compressed", allow_compressed):
        _args.compressed_bytes(_pkt64.bytes_compression(view))
    arrays = _out_arrays(out, layout, ms, packets)
    if ms is not None or packets is not None:
        window = _window(_pkt64.decode_bytes_window, _pkt64.decode_bytes_range, (view,), events, layout, threads,
                         on == "recover", ms, packets)
        return _windowed(window, layout, on == "raise")
    if layout == "columns":
        return _columns(_pkt64.decode_bytes_columns(view, list(events.names or ()), threads, on == "recover", arrays),
                        on == "raise")
    return _result(_pkt64.decode_bytes(view, events, threads, on == "recover", arrays), on == "raise")


_EVENT_FIELDS = ("ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt")


def index(path: PathLike, out: Optional[PathLike] = None, *, threads: Optional[int] = None,
          checkpoint_packets: Optional[int] = None, progress: bool = False) -> str:
    """Writes the index of the packet file `path` beside it, as
    path + ".pkt64i" (or as `out`), and returns its name.

    The index holds what a scan with recovery finds (how the stream ends,
    its segments and gaps) and a checkpoint every `checkpoint_packets`
    packets (a power of two; default 65536: 200 bytes for 512 KiB of
    packets), with the file's size, modification time and a hash of its
    first and last 64 KiB. read(), read_columns(), iter_read(recover=True)
    and pkt64.dask use it in place of their first pass over the file while
    the file is as it was indexed, and warn and read the file when it is
    not. Written under a temporary name, then renamed. A pipe raises
    OSError (ESPIPE); a file changed while it is indexed, OSError with
    errno INPUT_CHANGED. progress=True shows a bar of the scan on standard
    error ("run.bin: index"), as read does.

        pkt64.index("run.bin")
        w = pkt64.read("run.bin", ms=(60_000, 61_000))
    """
    name = _args.file_name(path)
    threads = _args.threads(threads)
    k = _pkt64.DEFAULT_CHECKPOINT_PACKETS if checkpoint_packets is None else _args.count("checkpoint_packets",
                                                                                          checkpoint_packets)
    if k & (k - 1):
        raise ValueError("checkpoint_packets must be a power of two, not %d" % k)
    target = os.fsdecode(name) + ".pkt64i" if out is None else os.fsdecode(_args.file_name(out))
    with _progress.shown(path, _args.flag("progress", progress)):
        _pkt64.index_file(name, os.fspath(path), os.fsencode(target), threads, k)
    return target


def encode_events(events: Optional[NDArray[Any]] = None, **fields: ArrayLike) -> NDArray[Any]:
    """Event packets, one per record: a PACKET_DTYPE array.

    A field not given is 0. Each value is cut to its field's width first
    (tof to the low 9 bits of its two's complement), so no value reaches
    another field.

    Parameters
    ----------
    events : numpy.ndarray, optional
        A structured array (EVENT_DTYPE, or any with some of the names ax,
        bx, xe, ay, by, ae, be, tof, prompt; pkt_cnt is ignored): a packet
        for each record.
    **fields : array_like
        The fields as scalars or arrays of integers, which broadcast
        (beside `events`, only the fields it lacks).

    Returns
    -------
    numpy.ndarray
        PACKET_DTYPE packets, in order.

    Raises
    ------
    TypeError
        A field that does not exist or is given twice, or values that are
        not integers.
    ValueError
        A field of `events` that does not exist.

    Examples
    --------
    >>> packets = pkt64.encode_events(ax=[1, 2], tof=-1, prompt=1)
    >>> ["%08x %08x" % tuple(p) for p in packets]
    ['3e000001 de000000', '3e000002 de000000']
    >>> pkt64.decode(pkt64.encode_events(tof=[-256, 255])).events["tof"]
    array([-256,  255], dtype=int16)

    """
    if events is not None:
        names = events.dtype.names or ()
        unknown = [n for n in names if n not in _EVENT_FIELDS and n != "pkt_cnt"]
        if unknown:
            raise ValueError("no such event field: %s" % ", ".join(unknown))
        for n in names:
            if n == "pkt_cnt":
                continue
            if n in fields:
                raise TypeError("field %s given twice" % n)
            fields[n] = events[n]
    strange = set(fields) - set(_EVENT_FIELDS)
    if strange:
        raise TypeError("no such event field: %s" % ", ".join(sorted(strange)))
    # A structured array gives one packet per record, whichever fields it has.
    shape = [np.zeros(np.shape(events), dtype=np.int64)] if events is not None else []
    arrays = np.broadcast_arrays(*(_integers(n, fields.get(n, 0)) for n in _EVENT_FIELDS), *shape)[: len(_EVENT_FIELDS)]
    flat = [np.ascontiguousarray(a, dtype=np.int64).ravel() for a in arrays]
    return _pkt64.encode_events(*flat)


def _integers(name: str, values: ArrayLike) -> NDArray[Any]:
    # Integers only: a float would be cut silently, and a number beyond
    # 64 bits could not be cut to its field's width.
    a = np.asarray(values)
    if a.size == 0 and a.dtype.kind == "f":
        a = a.astype(np.int64)  # [] is float64 to numpy, but holds no float
    if a.dtype.kind not in "iub":
        raise TypeError("%s must be integers, not %s" % (name, a.dtype))
    return a


def _ints(values: ArrayLike, name: str) -> NDArray[Any]:
    return np.ascontiguousarray(np.atleast_1d(_integers(name, values)), dtype=np.int64).ravel()


def encode_elapsed_time(ms: ArrayLike) -> NDArray[Any]:
    """Elapsed-time tags: a PACKET_DTYPE array.

    Parameters
    ----------
    ms : array_like of int
        The elapsed times in ms (a scalar or an array), each cut to 29 bits.

    Returns
    -------
    numpy.ndarray
        A PACKET_DTYPE packet for each value.

    Raises
    ------
    TypeError
        Values that are not integers.

    Examples
    --------
    >>> pkt64.encode_elapsed_time(0)
    array([(1073741824, 2147516416)], dtype=[('ew1', '<u4'), ('ew2', '<u4')])

    """
    return _pkt64.encode_elapsed_time(_ints(ms, "ms"))


def encode_horiz_bed_pos(hbp: ArrayLike) -> NDArray[Any]:
    """Bed-position tags: a PACKET_DTYPE array.

    Parameters
    ----------
    hbp : array_like of int
        The positions, each carried as 20-bit two's complement
        (-524288..524287 read back unchanged as hbp_se).

    Returns
    -------
    numpy.ndarray
        A PACKET_DTYPE packet for each value.

    Raises
    ------
    TypeError
        Values that are not integers.

    Examples
    --------
    >>> pkt64.decode(pkt64.encode_horiz_bed_pos([-1, 524287])).horiz_bed_pos["hbp_se"]
    array([    -1, 524287], dtype=int32)

    """
    return _pkt64.encode_horiz_bed_pos(_ints(hbp, "hbp"))


def encode_lost_event_tally(lost: ArrayLike) -> NDArray[Any]:
    """Lost-event tally tags: a PACKET_DTYPE array.

    Parameters
    ----------
    lost : array_like of int
        The tallies, each cut to 20 bits.

    Returns
    -------
    numpy.ndarray
        A PACKET_DTYPE packet for each value.

    Raises
    ------
    TypeError
        Values that are not integers.

    Examples
    --------
    >>> pkt64.decode(pkt64.encode_lost_event_tally(0xFFFFF)).lost_event_tally["lost"]
    array([1048575], dtype=uint32)

    """
    return _pkt64.encode_lost_event_tally(_ints(lost, "lost"))


def write(path: PathLike, packets: Union[bytes, bytearray, memoryview, NDArray[Any]]) -> None:
    """Writes a packet file, creating or truncating it.

    Parameters
    ----------
    path : str, bytes or os.PathLike
        The file to write.
    packets : bytes-like or numpy.ndarray
        A PACKET_DTYPE array, or anything decode takes, written as it is.

    Raises
    ------
    OSError
        The file cannot be written.
    TypeError
        `packets` of a type decode does not take.

    Examples
    --------
    >>> pkt64.write("two.bin", numpy.concatenate([pkt64.encode_elapsed_time(0), pkt64.encode_events(xe=1)]))
    >>> pkt64.read("two.bin").end.pkt_cnt
    2

    """
    view = _as_bytes(packets)
    with open(path, "wb") as f:
        f.write(view)


def test_pattern() -> bytes:
    """The test pattern, byte for byte as pkt64gen writes it.

    1429 packets, 11432 bytes: each event field swept in turn between tag
    groups, then three tags with extreme values.

    Returns
    -------
    bytes
        The pattern's bytes.

    Examples
    --------
    >>> data = pkt64.test_pattern()
    >>> len(data), data[:8].hex()
    (11432, '0000004000800080')

    """
    return _pkt64.test_pattern()


setattr(test_pattern, "__test__", False)  # not a test, whatever pytest makes of its name
