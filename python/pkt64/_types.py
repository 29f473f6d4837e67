"""The public types of pkt64's results and errors: End, Gap, Result,
Columns, Frames and SyncError (and Words, a packet's two words), for pkt64
and pkt64.dask alike."""

import dataclasses
import os
from typing import Literal, NamedTuple, Optional, Union

import numpy as np

#: A file's name, as open() takes one.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Words(NamedTuple):
    """A packet's two 32-bit words, (ew1, ew2): a tuple, equal to any
    (ew1, ew2) tuple, shown in hexadecimal as pkt64dump shows words."""

    ew1: int
    ew2: int

    def __repr__(self) -> str:
        return "(0x%x, 0x%x)" % self


def _words(words) -> Optional[Words]:
    return None if words is None else Words(*(int(w) for w in words))


def _alias(name: str, value, old: str, old_value):
    """A value given by its name or by its old name, not by both."""
    if old_value is None:
        return value
    if value is not None and value != old_value:
        raise TypeError("%s and %s (its old name) disagree" % (name, old))
    return old_value


def _given(owner: str, **values) -> None:
    missing = [n for n, v in values.items() if v is None]
    if missing:
        raise TypeError("%s needs %s" % (owner, ", ".join(missing)))


# End and Gap say pkt_cnt and bytes, as the library's ReadEnd and Gap do;
# the names they had before, count and length, stay as aliases, in the
# constructors too.


@dataclasses.dataclass(frozen=True, init=False)
class End:
    """How a stream of packets ended.

    kind      "end_of_input": read to the end; or "out_of_sync": stopped
              before the first packet out of sync (when recovering: the
              last gap runs to the end of the input).
    pkt_cnt   the in-sync packets before the end (the last pkt_cnt); also
              called count.
    fragment  end_of_input: bytes after the last whole packet, 0 to 7,
              dropped untested; 0 for out_of_sync.
    offset    out_of_sync: the bad packet's byte offset (8 * pkt_cnt
              without recovery); else None.
    words     out_of_sync: the bad packet's Words (ew1, ew2); else None.
    """

    kind: Literal["end_of_input", "out_of_sync"]
    pkt_cnt: int
    fragment: int = 0
    offset: Optional[int] = None
    words: Optional[Words] = None

    def __init__(self, kind: str, pkt_cnt: Optional[int] = None, fragment: int = 0, offset: Optional[int] = None,
                 words=None, *, count: Optional[int] = None):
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

    offset    the byte offset of the packet out of sync
    bytes     its length in bytes, up to the next segment (or to the end);
              also called length
    pkt_cnt   the in-sync packets before it: pkt_cnt goes on from
              pkt_cnt + 1 after the gap; also called count
    words     the packet out of sync, Words (ew1, ew2)
    resynced  False when no in-sync run follows: the gap runs to the end
    """

    offset: int
    bytes: int
    pkt_cnt: int
    words: Words
    resynced: bool

    def __init__(self, offset: int, bytes: Optional[int] = None, pkt_cnt: Optional[int] = None, words=None,
                 resynced: Optional[bool] = None, *, length: Optional[int] = None, count: Optional[int] = None):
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
        """The gap's length in packets, rounded up: at most this many
        packets of the original stream are lost in it."""
        return -(-self.bytes // 8)


class Result(NamedTuple):
    """Packets decoded into arrays, one structured array per kind.

    events            EVENT_DTYPE records, one per event packet (only the
                      fields asked for with fields=)
    elapsed_time      ELAPSED_TIME_DTYPE records (pkt_cnt, ms)
    horiz_bed_pos     HORIZ_BED_POS_DTYPE records (pkt_cnt, hbp, hbp_se)
    lost_event_tally  LOST_EVENT_TALLY_DTYPE records (pkt_cnt, lost)
    unrecognised      the number of tag packets of no known kind (counted in
                      pkt_cnt, not stored)
    end               an End; in iter_read, None for every batch but the last
    gaps              when recovering, the Gaps skipped, in file order;
                      else an empty list

    Each array is in stream order; pkt_cnt orders the kinds among each other.
    """

    events: np.ndarray
    elapsed_time: np.ndarray
    horiz_bed_pos: np.ndarray
    lost_event_tally: np.ndarray
    unrecognised: int
    end: Optional[End]
    gaps: list[Gap] = []


class SyncError(ValueError):
    """A packet out of sync, raised by read, iter_read and decode with
    on_sync_error="raise" (strict=True).

    pkt_cnt  the in-sync packets before it (also called count); offset its
             byte offset (8 * pkt_cnt); words its Words (ew1, ew2).
    """

    def __init__(self, pkt_cnt: int, offset: int, words: tuple[int, int]):
        self.pkt_cnt = pkt_cnt
        self.offset = offset
        self.words = words = _words(words)
        super().__init__(
            "packet out of sync after %d in-sync packets, at byte %d: ew1 %x ew2 %x"
            % (pkt_cnt, offset, words[0], words[1])
        )

    @property
    def count(self) -> int:
        """pkt_cnt, by its old name."""
        return self.pkt_cnt

    def __reduce__(self):
        return (SyncError, (self.pkt_cnt, self.offset, self.words))


class Frames(NamedTuple):
    """pandas frames of a Columns, one per kind, each a RangeIndex with
    pkt_cnt as a column, every column the decoded array itself (no copy)."""

    events: "pandas.DataFrame"
    elapsed_time: "pandas.DataFrame"
    horiz_bed_pos: "pandas.DataFrame"
    lost_event_tally: "pandas.DataFrame"


class Columns(NamedTuple):
    """Packets decoded into one contiguous, aligned numpy array per field,
    each in its narrowest type: events["tof"] is int16, events["prompt"]
    bool, and so on, with the values of the records' fields. For pandas,
    numpy reductions and Dask; records (read) suit row-wise work and
    writing back.

    events            {field: array} for the event fields asked for
    elapsed_time      {"pkt_cnt", "ms"}
    horiz_bed_pos     {"pkt_cnt", "hbp", "hbp_se"}
    lost_event_tally  {"pkt_cnt", "lost"}
    unrecognised, end, gaps   as in Result
    events_count      the number of event packets, the length of every
                      events array: with fields=() the only trace of them
                      (None in Columns made without it)
    """

    events: dict
    elapsed_time: dict
    horiz_bed_pos: dict
    lost_event_tally: dict
    unrecognised: int
    end: Optional[End]
    gaps: list
    events_count: Optional[int] = None

    def to_pandas(self) -> Frames:
        """The columns as pandas DataFrames, built on the arrays without
        copying them. pandas is imported only here."""
        import pandas

        def frame(cols, rows=None):
            # With no column, a row for each packet still (events_count).
            index = None if cols else pandas.RangeIndex(rows or 0)
            return pandas.DataFrame(cols, index=index, copy=False)

        return Frames(frame(self.events, self.events_count), frame(self.elapsed_time), frame(self.horiz_bed_pos),
                      frame(self.lost_event_tally))
