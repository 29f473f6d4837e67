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
from typing import Any, Iterator, Literal, Optional, Sequence, Union

import numpy as np
from numpy.typing import ArrayLike

from . import _args, _pkt64
from ._types import Columns, End, Frames, Gap, PathLike, Result, SyncError, Words

__all__ = [
    "EVENT_DTYPE",
    "ELAPSED_TIME_DTYPE",
    "HORIZ_BED_POS_DTYPE",
    "LOST_EVENT_TALLY_DTYPE",
    "PACKET_DTYPE",
    "EVENT_FIELDS",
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
    "SyncError",
    "Words",
    "BatchReader",
    "read",
    "iter_read",
    "decode",
    "encode_events",
    "encode_elapsed_time",
    "encode_horiz_bed_pos",
    "encode_lost_event_tally",
    "write",
    "test_pattern",
    "simulate",
]

from ._version import __version__  # project(VERSION) of the CMake build
from .simulate import simulate  # a synthetic run (numpy only)

#: One event: pkt_cnt (uint64); ax, bx (0..63), xe (0..255), ay, by
#: (0..127), ae, be (0..255), all uint8; tof (int16, -256..255, the signed
#: value) and prompt (bool).
#: Packed, 18 bytes a record.
EVENT_DTYPE: np.dtype = _pkt64.EVENT_DTYPE
#: One elapsed-time tag: pkt_cnt (uint64), ms (uint32, 0..0x1FFFFFFF).
ELAPSED_TIME_DTYPE: np.dtype = _pkt64.ELAPSED_TIME_DTYPE
#: One bed-position tag: pkt_cnt (uint64), hbp (uint32, the raw 24-bit
#: payload) and hbp_se (int32, sign-extended from payload bit 19).
HORIZ_BED_POS_DTYPE: np.dtype = _pkt64.HORIZ_BED_POS_DTYPE
#: One lost-event tally tag: pkt_cnt (uint64), lost (uint32, 0..0xFFFFFF).
LOST_EVENT_TALLY_DTYPE: np.dtype = _pkt64.LOST_EVENT_TALLY_DTYPE
#: One packet as it lies in a file: ew1 and ew2, little-endian uint32.
PACKET_DTYPE: np.dtype = _pkt64.PACKET_DTYPE

#: The event fields a result can keep (`fields=`), in EVENT_DTYPE's order.
EVENT_FIELDS: tuple[str, ...] = _args.EVENT_FIELDS

#: The most threads= a call takes: 1024, whatever the machine.
MAX_THREADS: int = _args.MAX_THREADS

#: After a packet out of sync, recovery looks for the next byte offset from
#: which this many packets in a row are in sync.
RESYNC_PACKETS: int = _pkt64.RESYNC_PACKETS

#: The errno of the OSError raised when an input changed while it was read
#: (a file rewritten, cut short or replaced between the passes over it):
#: its message says "changed while it was read" and names the file.
INPUT_CHANGED: int = _pkt64.INPUT_CHANGED


Layout = Literal["records", "columns"]
OnSyncError = Literal["stop", "raise", "recover"]
_LAYOUTS = ("records", "columns")


def _result(parts: dict, raises: bool) -> Result:
    e = parts["end"]
    end = None if e is None else End(**e)
    if raises and end is not None and end.kind == "out_of_sync":
        raise SyncError(end.pkt_cnt, end.offset, end.words)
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


def _columns(parts: dict, raises: bool) -> Columns:
    r = _result(dict(parts, events=None), raises)
    return Columns(parts["events"], parts["elapsed_time"], parts["horiz_bed_pos"], parts["lost_event_tally"],
                   r.unrecognised, r.end, r.gaps, parts["events_count"])


def read(
    path: PathLike,
    *,
    layout: Layout = "records",
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
) -> Union[Result, Columns]:
    """Reads a whole packet file into a Result (or Columns).

    A trailing fragment of 1 to 7 bytes is dropped (result.end.fragment).
    A file that cannot be opened or read raises OSError with errno and
    filename set. Any file name is a file: "-" is no standard input (use
    "/dev/stdin").

    layout         "records": a Result, one structured array per kind;
                   "columns": Columns, one array per field (read_columns).
                   A regular file is decoded straight into the arrays;
                   anything else (a pipe) is read as a stream, in one pass,
                   into arrays that grow in place.
    on_sync_error  what the first packet out of sync does:
                   "stop"     the result holds every packet before it, and
                              result.end says where it is;
                   "raise"    SyncError is raised instead of a result;
                   "recover"  find the next byte offset (at any alignment)
                              from which RESYNC_PACKETS packets in a row are
                              in sync and decode on from there; result.gaps
                              lists what was skipped, and pkt_cnt goes on
                              counting in-sync packets across the gaps.
                              Needs a regular file.
    threads        a regular file is decoded on this many threads (None: as
                   many as help); every count gives the same result. Pipes
                   and devices are read as a stream. An int from 1 to
                   MAX_THREADS, or None.
    fields         the event fields to keep, e.g. ("pkt_cnt", "tof",
                   "prompt"): the events then hold only those, so memory
                   scales with them.
    strict, recover  the older spellings of on_sync_error: strict=True is
                   "raise", recover=True is "recover" (both True: "raise").
                   Beside them on_sync_error must be "stop" or agree.

    The GIL is released while the file is read and decoded; Ctrl-C raises
    KeyboardInterrupt within milliseconds. Memory: the result arrays, and
    64 KiB a thread; for files larger than memory use iter_read, fields=
    or pkt64.dask.
    """
    layout = _args.choice("layout", layout, _LAYOUTS)
    on = _args.sync_error(on_sync_error, strict, recover)
    name = _args.file_name(path)
    events, threads = _args.events_dtype(fields), _args.threads(threads)
    recover, raises = on == "recover", on == "raise"
    if layout == "records":
        return _result(_pkt64.read_file(name, os.fspath(path), events, threads, recover), raises)
    return _columns(_pkt64.read_file_columns(name, os.fspath(path), events, threads, recover), raises)


def read_columns(
    path: PathLike,
    *,
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
) -> Columns:
    """read(path, layout="columns", ...): read()'s values in Columns, one
    array per field, with read()'s other keywords."""
    return read(path, layout="columns", on_sync_error=on_sync_error, threads=threads, fields=fields, strict=strict,
                recover=recover)


def read_frames(path: PathLike, **kw: Any) -> Frames:
    """read_columns(path, **kw).to_pandas(): pandas frames of events and of
    each tag kind, on the decoded arrays, with pkt_cnt as a column. With
    fields=() the events frame has no column, and a row for every event
    as read(fields=()) has a record for every event."""
    return read_columns(path, **kw).to_pandas()


def iter_read(
    path: PathLike,
    batch: int = 1 << 20,
    *,
    layout: Layout = "records",
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
) -> "BatchReader":
    """Reads a packet file batch by batch: a Result (with layout="columns",
    Columns) for every `batch` packets (an int of at least 1; one larger
    than the file gives one batch).

    Every Result covers `batch` in-sync packets but the last, which may
    cover fewer and whose `end` (and `gaps`, when recovering) says how the
    file ended; the other Results' `end` is None. Concatenated, the
    batches' arrays are what read() gives, with the same keywords. Memory
    stays constant whatever the file's length: the batch's arrays and a
    fixed buffer. A pipe's batch is handed out once it is full or the pipe
    has ended.

    Errors come where they happen, after the packets before them: with
    on_sync_error="raise" SyncError once the batches before the bad packet
    have been yielded; OSError for a read error. The file is opened by the
    call (OSError at once if it cannot be) and closed at the end, or when
    the iterator is closed or collected. The GIL is released while a batch
    is read and decoded. With on_sync_error="recover" the file, which must
    be a regular one, is first scanned whole on `threads` threads.
    """
    layout = _args.choice("layout", layout, _LAYOUTS)
    on = _args.sync_error(on_sync_error, strict, recover)
    name = _args.file_name(path)
    # Any batch beyond the module's 64 bits is longer than every file.
    batch = min(_args.count("batch", batch), (1 << 64) - 1)
    events, threads = _args.events_dtype(fields), _args.threads(threads)
    columns = layout == "columns"
    reader = _pkt64.FileReader(name, os.fspath(path), events, threads, on == "recover", columns)
    return BatchReader(_batches(reader, batch, on == "raise", _columns if columns else _result))


class BatchReader(Iterator[Union[Result, Columns]]):
    """The iterator iter_read returns; as a context manager, it closes the
    file on leaving the block:

        with pkt64.iter_read("run.bin") as batches:
            for b in batches:
                ...
    """

    def __init__(self, batches: Iterator[Union[Result, Columns]]):
        self._batches = batches

    def __next__(self) -> Union[Result, Columns]:
        return next(self._batches)

    def close(self) -> None:
        """Closes the file; the iterator gives nothing more."""
        self._batches.close()

    def __enter__(self) -> "BatchReader":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def _has_packets(parts: dict) -> bool:
    def count(kind):  # records, or columns (a dict of arrays with pkt_cnt)
        return len(kind["pkt_cnt"]) if isinstance(kind, dict) else len(kind)

    return bool(
        parts.get("events_count", len(parts["events"]))
        or count(parts["elapsed_time"])
        or count(parts["horiz_bed_pos"])
        or count(parts["lost_event_tally"])
        or parts["unrecognised"]
    )


def _batches(reader, batch: int, raises: bool, make) -> Iterator[Union[Result, Columns]]:
    # make: _result or _columns, from the parts of each batch.
    try:
        while True:
            parts = reader.read(batch)
            if parts is None:
                return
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


def _as_bytes(data: Union[bytes, bytearray, memoryview, np.ndarray]) -> memoryview:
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
    view = memoryview(data)
    if not view.c_contiguous:
        raise ValueError("the data must be contiguous")
    return view.cast("B")


def decode(
    data: Union[bytes, bytearray, memoryview, np.ndarray],
    *,
    layout: Layout = "records",
    on_sync_error: OnSyncError = "stop",
    threads: Optional[int] = None,
    fields: Optional[Sequence[str]] = None,
    strict: bool = False,
    recover: bool = False,
) -> Union[Result, Columns]:
    """Decodes packets held in memory into a Result (or Columns), as read()
    decodes a file, with the same keywords.

    `data` is the stream's bytes (bytes, bytearray, memoryview, mmap, a
    uint8 array), a PACKET_DTYPE array, a numpy uint32 array of words (ew1,
    ew2, ew1, ...: an odd last word is a 4-byte fragment) or a uint64 array
    of packets (ew1 in the low half). The sync rule and the fragment rule
    are read()'s.
    """
    layout = _args.choice("layout", layout, _LAYOUTS)
    on = _args.sync_error(on_sync_error, strict, recover)
    events, threads = _args.events_dtype(fields), _args.threads(threads)
    view = _as_bytes(data)
    if layout == "columns":
        return _columns(_pkt64.decode_bytes_columns(view, list(events.names), threads, on == "recover"),
                        on == "raise")
    return _result(_pkt64.decode_bytes(view, events, threads, on == "recover"), on == "raise")


_EVENT_FIELDS = ("ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt")


def encode_events(events: Optional[np.ndarray] = None, **fields: ArrayLike) -> np.ndarray:
    """Event packets, one per record: a PACKET_DTYPE array.

    Give the fields as a structured array (EVENT_DTYPE, or any with some of
    the names ax, bx, xe, ay, by, ae, be, tof, prompt; pkt_cnt is ignored),
    or as keyword arguments of scalars or arrays, which broadcast. A field
    not given is 0. Each value is cut to its field's width first (tof to the
    low 9 bits of its two's complement), so no value reaches another field.

        >>> pkt64.encode_events(ax=[1, 2], tof=-1, prompt=1)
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
    unknown = set(fields) - set(_EVENT_FIELDS)
    if unknown:
        raise TypeError("no such event field: %s" % ", ".join(sorted(unknown)))
    # A structured array gives one packet per record, whichever fields it has.
    shape = [np.zeros(np.shape(events), dtype=np.int64)] if events is not None else []
    arrays = np.broadcast_arrays(*(_integers(n, fields.get(n, 0)) for n in _EVENT_FIELDS), *shape)[: len(_EVENT_FIELDS)]
    flat = [np.ascontiguousarray(a, dtype=np.int64).ravel() for a in arrays]
    return _pkt64.encode_events(*flat)


def _integers(name: str, values: ArrayLike) -> np.ndarray:
    # Integers only: a float would be cut silently, and a number beyond
    # 64 bits could not be cut to its field's width.
    a = np.asarray(values)
    if a.size == 0 and a.dtype.kind == "f":
        a = a.astype(np.int64)  # [] is float64 to numpy, but holds no float
    if a.dtype.kind not in "iub":
        raise TypeError("%s must be integers, not %s" % (name, a.dtype))
    return a


def _ints(values: ArrayLike, name: str) -> np.ndarray:
    return np.ascontiguousarray(np.atleast_1d(_integers(name, values)), dtype=np.int64).ravel()


def encode_elapsed_time(ms: ArrayLike) -> np.ndarray:
    """Elapsed-time tags for `ms` (a scalar or an array), each cut to 29 bits."""
    return _pkt64.encode_elapsed_time(_ints(ms, "ms"))


def encode_horiz_bed_pos(hbp: ArrayLike) -> np.ndarray:
    """Bed-position tags for `hbp`, each carried as 20-bit two's complement
    (-524288..524287 read back unchanged as hbp_se)."""
    return _pkt64.encode_horiz_bed_pos(_ints(hbp, "hbp"))


def encode_lost_event_tally(lost: ArrayLike) -> np.ndarray:
    """Lost-event tally tags for `lost`, each cut to 20 bits."""
    return _pkt64.encode_lost_event_tally(_ints(lost, "lost"))


def write(path: PathLike, packets: Union[bytes, bytearray, memoryview, np.ndarray]) -> None:
    """Writes a packet file: `packets` (a PACKET_DTYPE array, or anything
    decode() takes) as they are, creating or truncating the file. Raises
    OSError when the file cannot be written."""
    view = _as_bytes(packets)
    with open(path, "wb") as f:
        f.write(view)


def test_pattern() -> bytes:
    """The test pattern, byte for byte as pkt64gen writes it: 1429 packets,
    11432 bytes (each event field swept in turn between tag groups, then
    three tags with extreme values)."""
    return _pkt64.test_pattern()


test_pattern.__test__ = False  # not a test, whatever pytest makes of its name
