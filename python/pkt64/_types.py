"""The public types of pkt64's results and errors: End, Gap, Result,
Columns, Frames and SyncError (and Words, a packet's two words), for pkt64
and pkt64.dask alike."""

import dataclasses
import os
from typing import TYPE_CHECKING, Any, Iterable, Literal, NamedTuple, Optional, Union

import numpy as np
from numpy.typing import NDArray

if TYPE_CHECKING:
    import pandas

#: A file's name, as open() takes one.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Words(NamedTuple):
    """A packet's two 32-bit words, (ew1, ew2).

    A tuple, equal to any (ew1, ew2) tuple, shown in hexadecimal as
    pkt64dump shows words.

    Attributes
    ----------
    ew1, ew2 : int
        The first and the second word.

    Examples
    --------
    >>> pkt64.Words(0x40000000, 0x80008000)
    (0x40000000, 0x80008000)
    >>> pkt64.Words(1, 2) == (1, 2)
    True

    """

    ew1: int
    ew2: int

    def __repr__(self) -> str:
        return "(0x%x, 0x%x)" % self


def _words(words: Optional[Iterable[Any]]) -> Optional[Words]:
    return None if words is None else Words(*(int(w) for w in words))


def _alias(name: str, value: Any, old: str, old_value: Any) -> Any:
    """A value given by its name or by its old name, not by both."""
    if old_value is None:
        return value
    if value is not None and value != old_value:
        raise TypeError("%s and %s (its old name) disagree" % (name, old))
    return old_value


def _given(owner: str, **values: Any) -> None:
    missing = [n for n, v in values.items() if v is None]
    if missing:
        raise TypeError("%s needs %s" % (owner, ", ".join(missing)))


# End and Gap say pkt_cnt and bytes, as the library's ReadEnd and Gap do;
# the names they had before, count and length, stay as aliases, in the
# constructors too.


@dataclasses.dataclass(frozen=True, init=False)
class End:
    """How a stream of packets ended.

    Attributes
    ----------
    kind : {"end_of_input", "out_of_sync"}
        "end_of_input": read to the end; "out_of_sync": stopped before the
        first packet out of sync (when recovering: the last gap runs to the
        end of the input).
    pkt_cnt : int
        The in-sync packets before the end (the last pkt_cnt); also called
        count.
    fragment : int
        end_of_input: the bytes after the last whole packet, 0 to 7,
        dropped untested; 0 for out_of_sync.
    offset : int or None
        out_of_sync: the bad packet's byte offset (8 * pkt_cnt without
        recovery); else None.
    words : Words or None
        out_of_sync: the bad packet's words; else None.

    Examples
    --------
    >>> data = bytearray(pkt64.test_pattern())
    >>> data[8 * 5 + 3] |= 0x80  # packet 6's ew1 sync bit
    >>> pkt64.decode(bytes(data)).end
    End(kind='out_of_sync', pkt_cnt=5, fragment=0, offset=40, words=(0x80010002, 0xc0000000))

    """

    kind: Literal["end_of_input", "out_of_sync"]
    pkt_cnt: int
    fragment: int = 0
    offset: Optional[int] = None
    words: Optional[Words] = None

    def __init__(self, kind: str, pkt_cnt: Optional[int] = None, fragment: int = 0, offset: Optional[int] = None,
                 words: Optional[Iterable[Any]] = None, *, count: Optional[int] = None):
        pkt_cnt = _alias("pkt_cnt", pkt_cnt, "count", count)
        _given("End", pkt_cnt=pkt_cnt)
        for name, value in (("kind", kind), ("pkt_cnt", pkt_cnt), ("fragment", fragment), ("offset", offset),
                            ("words", _words(words))):
            object.__setattr__(self, name, value)

    @property
    def count(self) -> int:
        """pkt_cnt, by its old name."""
        return self.pkt_cnt


@dataclasses.dataclass(frozen=True, init=False)
class Gap:
    """Bytes that recovery skipped, from a packet out of sync to the next
    in-sync run.

    Attributes
    ----------
    offset : int
        The byte offset of the packet out of sync.
    bytes : int
        Its length in bytes, up to the next segment (or to the end); also
        called length.
    pkt_cnt : int
        The in-sync packets before it: pkt_cnt goes on from pkt_cnt + 1
        after the gap; also called count.
    words : Words
        The packet out of sync.
    resynced : bool
        False when no in-sync run follows: the gap runs to the end.
    packets : int
        The gap's length in packets, rounded up.

    Examples
    --------
    >>> data = bytearray(pkt64.test_pattern())
    >>> data[8 * 5 + 3] |= 0x80
    >>> pkt64.decode(bytes(data), on_sync_error="recover").gaps
    [Gap(offset=40, bytes=8, pkt_cnt=5, words=(0x80010002, 0xc0000000), resynced=True)]

    """

    offset: int
    bytes: int
    pkt_cnt: int
    words: Words
    resynced: bool

    def __init__(self, offset: int, bytes: Optional[int] = None, pkt_cnt: Optional[int] = None,
                 words: Optional[Iterable[Any]] = None, resynced: Optional[bool] = None, *, length: Optional[int] = None, count: Optional[int] = None):
        bytes = _alias("bytes", bytes, "length", length)
        pkt_cnt = _alias("pkt_cnt", pkt_cnt, "count", count)
        _given("Gap", bytes=bytes, pkt_cnt=pkt_cnt, words=words, resynced=resynced)
        for name, value in (("offset", offset), ("bytes", bytes), ("pkt_cnt", pkt_cnt), ("words", _words(words)),
                            ("resynced", resynced)):
            object.__setattr__(self, name, value)

    @property
    def length(self) -> int:
        """bytes, by its old name."""
        return self.bytes

    @property
    def count(self) -> int:
        """pkt_cnt, by its old name."""
        return self.pkt_cnt

    @property
    def packets(self) -> int:
        """The gap's length in packets, rounded up: at most this many packets
    of the original stream are lost in it.
        """
        return -(-self.bytes // 8)


class Result(NamedTuple):
    """Packets decoded into arrays, one structured array per kind.

    Each array is in stream order; pkt_cnt orders the kinds among each
    other.

    Attributes
    ----------
    events : numpy.ndarray
        EVENT_DTYPE records, one per event packet (only the fields asked
        for with fields=).
    elapsed_time : numpy.ndarray
        ELAPSED_TIME_DTYPE records (pkt_cnt, ms).
    horiz_bed_pos : numpy.ndarray
        HORIZ_BED_POS_DTYPE records (pkt_cnt, hbp, hbp_se).
    lost_event_tally : numpy.ndarray
        LOST_EVENT_TALLY_DTYPE records (pkt_cnt, lost).
    unrecognised : int
        The number of tag packets of no known kind (counted in pkt_cnt,
        not stored).
    end : End or None
        How the packets ended; in iter_read, None for every batch but the
        last.
    gaps : list of Gap
        When recovering, the gaps skipped, in file order; else empty.

    Examples
    --------
    >>> run = pkt64.read("pattern.bin")
    >>> run.events[0]
    (4, 0, 0, 1, 0, 0, 0, 0, 0, True)
    >>> run.events.dtype.names
    ('pkt_cnt', 'ax', 'bx', 'xe', 'ay', 'by', 'ae', 'be', 'tof', 'prompt')

    """

    events: NDArray[Any]
    elapsed_time: NDArray[Any]
    horiz_bed_pos: NDArray[Any]
    lost_event_tally: NDArray[Any]
    unrecognised: int
    end: Optional[End]
    gaps: list[Gap] = []


class SyncError(ValueError):
    """A packet out of sync, raised by read, iter_read and decode with
    on_sync_error="raise" (strict=True).

    Parameters
    ----------
    pkt_cnt : int
        The in-sync packets before it (also called count).
    offset : int
        Its byte offset.
    words : iterable of int
        Its two words, kept as Words.

    Examples
    --------
    >>> data = bytearray(pkt64.test_pattern())
    >>> data[8 * 5 + 3] |= 0x80
    >>> pkt64.decode(bytes(data), on_sync_error="raise")
    Traceback (most recent call last):
    ...
    pkt64._types.SyncError: packet out of sync after 5 in-sync packets, at byte 40: ew1 80010002 ew2 c0000000

    """

    def __init__(self, pkt_cnt: int, offset: int, words: Iterable[int]):
        self.pkt_cnt = pkt_cnt
        self.offset = offset
        self.words = words = Words(*(int(w) for w in words))
        super().__init__(
            "packet out of sync after %d in-sync packets, at byte %d: ew1 %x ew2 %x"
            % (pkt_cnt, offset, words[0], words[1])
        )

    @property
    def count(self) -> int:
        """pkt_cnt, by its old name."""
        return self.pkt_cnt

    def __reduce__(self) -> tuple[Any, ...]:
        return (SyncError, (self.pkt_cnt, self.offset, self.words))


class Frames(NamedTuple):
    """pandas frames of a Columns, one per kind.

    Each has a RangeIndex and pkt_cnt as a column, every column the decoded
    array itself (no copy).

    Attributes
    ----------
    events, elapsed_time, horiz_bed_pos, lost_event_tally : pandas.DataFrame
        The frame of each kind.

    """

    events: "pandas.DataFrame"
    elapsed_time: "pandas.DataFrame"
    horiz_bed_pos: "pandas.DataFrame"
    lost_event_tally: "pandas.DataFrame"


class Columns(NamedTuple):
    """Packets decoded into one contiguous, aligned numpy array per field.

    Each array is in its narrowest type: ``events["tof"]`` is int16,
    ``events["prompt"]`` bool, and so on, with the values of the records'
    fields. For pandas, numpy reductions and Dask; records (read) suit
    row-wise work and writing back.

    Attributes
    ----------
    events : dict of str to numpy.ndarray
        The event fields asked for.
    elapsed_time : dict of str to numpy.ndarray
        "pkt_cnt" and "ms".
    horiz_bed_pos : dict of str to numpy.ndarray
        "pkt_cnt", "hbp" and "hbp_se".
    lost_event_tally : dict of str to numpy.ndarray
        "pkt_cnt" and "lost".
    unrecognised, end, gaps
        As in Result.

    Examples
    --------
    >>> cols = pkt64.read_columns("pattern.bin")
    >>> cols.events["ae"][:3], cols.lost_event_tally["lost"][-1]
    (array([0, 0, 0], dtype=uint8), 1048575)

    events_count : int, optional
        The number of event packets, the length of every events array: with
        fields=() the only trace of them (None in Columns made without it).
    """

    events: dict[str, NDArray[Any]]
    elapsed_time: dict[str, NDArray[Any]]
    horiz_bed_pos: dict[str, NDArray[Any]]
    lost_event_tally: dict[str, NDArray[Any]]
    unrecognised: int
    end: Optional[End]
    gaps: list[Gap]
    events_count: Optional[int] = None

    def to_pandas(self) -> Frames:
        """The columns as pandas DataFrames, built on the arrays without
    copying them. pandas is imported only here.

    Returns
    -------
    Frames
        A frame of the events and one of each tag kind.

    Raises
    ------
    ModuleNotFoundError
        pandas is not installed (apt-get install python3-pandas).

        """
        import pandas

        def frame(cols: dict[str, NDArray[Any]], rows: Optional[int] = None) -> "pandas.DataFrame":
            # With no column, a row for each packet still (events_count).
            index = None if cols else pandas.RangeIndex(rows or 0)
            return pandas.DataFrame(cols, index=index, copy=False)

        return Frames(frame(self.events, self.events_count), frame(self.elapsed_time), frame(self.horiz_bed_pos),
                      frame(self.lost_event_tally))
