"""FrameTable, what pkt64.frames gives: a run cut into frames of elapsed
time, one row a frame, and the packets that fall in none."""

import dataclasses
from typing import TYPE_CHECKING, Any, Mapping, Optional

import numpy as np
from numpy.typing import NDArray

from ._types import End, Gap

if TYPE_CHECKING:
    import pandas

#: One frame: start_ms and end_ms (int64, the frame is [start_ms, end_ms);
#: NO_MS both for the packets counted apart); packets, events, prompt,
#: not_prompt, lost_tallies (the lost-event tally tags), lost (the sum of
#: their values) and bed_tags (the bed-position tags), uint64 each; hbp_se (int32), the bed position as of
#: the frame's first event (NO_HBP without one, or before any bed-position
#: tag); rate and corrected_rate (float64), events and events + lost a
#: second of the frame's width. Packed, 92 bytes a row.
FRAME_DTYPE: "np.dtype[Any]" = np.dtype(
    [
        ("start_ms", "<i8"),
        ("end_ms", "<i8"),
        ("packets", "<u8"),
        ("events", "<u8"),
        ("prompt", "<u8"),
        ("not_prompt", "<u8"),
        ("lost_tallies", "<u8"),
        ("lost", "<u8"),
        ("bed_tags", "<u8"),
        ("hbp_se", "<i4"),
        ("rate", "<f8"),
        ("corrected_rate", "<f8"),
    ]
)


@dataclasses.dataclass(frozen=True)
class FrameTable:
    """The frames of a run, as pkt64.frames cuts it.

    A packet's time is the ms of the last elapsed-time tag before it (an
    elapsed-time tag's, its own), and it falls in the frame that holds that
    ms. The frames follow the ms, not the order of the file: an ms that
    falls back puts what follows into an earlier frame again.

    Attributes
    ----------
    rows : numpy.ndarray
        FRAME_DTYPE, a row a frame in the order of start_ms. Frames of a
        width have a row only when some packet falls in them; frames
        between edges have a row each, with packets or not.
    untimed : numpy.void
        A FRAME_DTYPE record of the packets before the first elapsed-time
        tag, which have no time (start_ms and end_ms NO_MS, rates 0).
    outside : numpy.void
        The same of the packets whose ms lies in no frame (below the
        origin, or outside the edges).
    end : End or None
        How the stream ended, as read's ``end``.
    gaps : list of Gap
        What recovery skipped, as read's ``gaps``.

    Examples
    --------
    >>> table = pkt64.frames("pattern.bin", width_ms=1)
    >>> table.rows[["start_ms", "events", "lost"]][:3].tolist()
    [(0, 40, 0), (1, 40, 1), (2, 133, 2)]
    >>> int(table.untimed["packets"]), int(table.rows["packets"].sum()), table.end.pkt_cnt
    (0, 1429, 1429)

    """

    rows: NDArray[Any]
    untimed: np.void
    outside: np.void
    end: Optional[End]
    gaps: list[Gap]

    def to_pandas(self) -> "pandas.DataFrame":
        """The rows as a pandas DataFrame, a column a field. pandas is
        imported only here.

        Returns
        -------
        pandas.DataFrame
            A row a frame, in the order of ``rows``.

        Raises
        ------
        ModuleNotFoundError
            pandas is not installed (apt-get install python3-pandas).

        Examples
        --------
        >>> df = pkt64.frames("pattern.bin", width_ms=4).to_pandas()
        >>> df[["start_ms", "end_ms", "events"]]
             start_ms     end_ms  events
        0           0          4     293
        1           4          8    1104
        2           8         12       2
        3   536870908  536870912       0

        """
        import pandas

        return pandas.DataFrame({name: self.rows[name] for name in FRAME_DTYPE.names or ()})


def _record(fields: Mapping[str, Any]) -> np.void:
    row = np.zeros(1, FRAME_DTYPE)
    _fill(row, {k: np.asarray([v]) for k, v in fields.items()})
    return row[0]  # type: ignore[no-any-return]


def _fill(rows: NDArray[Any], cols: Mapping[str, NDArray[Any]]) -> None:
    for name, values in cols.items():
        rows[name] = values
    rows["not_prompt"] = rows["events"] - rows["prompt"]


def table_of(parts: Mapping[str, Any]) -> FrameTable:
    """The FrameTable of what the module's frames_file returned."""
    cols = parts["rows"]
    rows = np.empty(len(cols["start_ms"]), FRAME_DTYPE)
    _fill(rows, cols)
    e = parts["end"]
    end = None if e is None else End(**e)
    gaps = [Gap(**g) for g in parts["gaps"] or ()]
    return FrameTable(rows, _record(parts["untimed"]), _record(parts["outside"]), end, gaps)
