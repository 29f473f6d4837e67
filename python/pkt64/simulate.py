"""A synthetic acquisition: packets shaped like a run, for trying out readers,
plots and analyses on data that look like something.

The numbers are made up. They follow the format's ranges and the shape of a
run (time that goes on, a rate that changes, prompt events with a peaked tof
over a flat background, a bed that moves in steps), not any real system.
"""

from typing import Any, Callable, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from ._types import PathLike

#: The shape of each event field's distribution: (a, b) of a beta
#: distribution over the field's range. Smooth and single-peaked: the
#: coordinates and xe about the middle of their ranges, ae and be at two
#: thirds of theirs, with a longer tail below.
FIELD_SHAPES: Mapping[str, Tuple[float, float]] = {
    "ax": (4.0, 4.0),
    "bx": (4.0, 4.0),
    "xe": (4.0, 4.0),
    "ay": (4.0, 4.0),
    "by": (4.0, 4.0),
    "ae": (5.0, 3.0),
    "be": (5.0, 3.0),
}

_FIELD_MAX = {"ax": 63, "bx": 63, "xe": 255, "ay": 127, "by": 127, "ae": 255, "be": 255}
_MS_MAX = 0x1FFFFFFF
_HBP_MIN, _HBP_MAX = -0x80000, 0x7FFFF
_LOST_MAX = 0xFFFFF

Rate = Union[float, Callable[[NDArray[Any]], NDArray[Any]]]


def simulate(
    path: Optional[PathLike] = None,
    *,
    seed: int = 0,
    duration_ms: int = 60_000,
    tag_interval_ms: int = 1,
    rate: Rate = 20_000.0,
    half_life_ms: Optional[float] = 30_000.0,
    prompt_fraction: float = 0.4,
    tof_peak: float = 0.0,
    tof_sigma: float = 5.0,
    field_shapes: Optional[Mapping[str, Tuple[float, float]]] = None,
    lost_interval_ms: int = 1_000,
    lost_fraction: float = 0.01,
    bed_positions: Sequence[int] = (0, 2_000, 4_000, 6_000),
    bed_interval_ms: int = 1_000,
) -> NDArray[Any]:
    """Packets of a synthetic run, written to `path` too when one is given.

    The same arguments give the same packets (with the same numpy: the
    draws come from ``numpy.random.default_rng(seed)``). The run is a
    sequence of elapsed-time intervals. Each begins with an elapsed-time
    tag, then the tags due at that time (a bed position, then a lost-event
    tally), then the interval's events. Every packet is in sync and of a
    known kind.

    Parameters
    ----------
    path : str, bytes or os.PathLike, optional
        A file to write the packets to.
    seed : int, default 0
        The seed of the random draws.
    duration_ms : int, default 60000
        The length of the run in milliseconds.
    tag_interval_ms : int, default 1
        The time between two elapsed-time tags. The tags carry ms = 0,
        tag_interval_ms, 2 * tag_interval_ms, ... up to before duration_ms
        (at most 0x1fffffff, 29 bits).
    rate : float or callable, default 20000.0
        The event rate in events per second: a number, or a function of
        the elapsed time in ms (a numpy array) that gives the rate at each
        time. The events of an interval are a Poisson draw whose mean is
        the rate at the interval's middle times its length.
    half_life_ms : float or None, default 30000.0
        The rate halves every half_life_ms (a decaying source); None keeps
        it as `rate` gives it.
    prompt_fraction : float, default 0.4
        The share of events flagged prompt.
    tof_peak, tof_sigma : float, default 0.0 and 5.0
        The tof of a prompt event: a normal draw of this mean and standard
        deviation, rounded and kept within -256..255. The other events have
        a flat tof, every value of -256..255 equally likely.
    field_shapes : mapping of str to (float, float), optional
        (a, b) of the beta distribution that each of ax, bx, xe, ay, by, ae,
        be is drawn from, stretched over the field's range (0..63, 0..127
        or 0..255); fields not named keep their FIELD_SHAPES.
    lost_interval_ms : int, default 1000
        The time between lost-event tallies. The first comes at
        lost_interval_ms, and each carries the events lost in the period
        before it: a Poisson draw with mean lost_fraction times the mean
        events of the period (cut to 20 bits).
    lost_fraction : float, default 0.01
        See lost_interval_ms.
    bed_positions : sequence of int, default (0, 2000, 4000, 6000)
        The bed positions (hbp, -524288..524287), in order, each held for
        an equal share of the run.
    bed_interval_ms : int, default 1000
        A bed-position tag comes at the start, every bed_interval_ms and
        whenever the position changes.

    Returns
    -------
    numpy.ndarray
        The run's packets, a PACKET_DTYPE array.

    Raises
    ------
    ValueError
        A value out of its range (named in the message).
    OSError
        `path` cannot be written.

    Examples
    --------
    >>> run = pkt64.decode(pkt64.simulate(duration_ms=1000, seed=1))
    >>> len(run.elapsed_time), run.horiz_bed_pos["hbp_se"], run.end.kind
    (1000, array([   0, 2000, 4000, 6000], dtype=int32), 'end_of_input')
    >>> packets = pkt64.simulate("run.bin")  # a minute of a decaying source

    """
    from . import encode_elapsed_time, encode_events, encode_horiz_bed_pos, encode_lost_event_tally, write

    shapes = dict(FIELD_SHAPES)
    unknown = set(field_shapes or {}) - set(shapes)
    if unknown:
        raise ValueError("no such field in field_shapes: %s" % ", ".join(sorted(unknown)))
    shapes.update(field_shapes or {})
    for name, value in (("duration_ms", duration_ms), ("tag_interval_ms", tag_interval_ms),
                        ("lost_interval_ms", lost_interval_ms), ("bed_interval_ms", bed_interval_ms)):
        if int(value) != value or value < 1:
            raise ValueError("%s must be a whole number of ms, at least 1: %r" % (name, value))
    if not 0 <= prompt_fraction <= 1:
        raise ValueError("prompt_fraction must be between 0 and 1: %r" % prompt_fraction)
    if not tof_sigma > 0 or not lost_fraction >= 0 or (half_life_ms is not None and not half_life_ms > 0):
        raise ValueError("tof_sigma and half_life_ms must be positive and lost_fraction not negative")
    if any(not (a > 0 and b > 0) for a, b in shapes.values()):
        raise ValueError("every field shape (a, b) must be positive")
    positions = np.asarray(bed_positions, dtype=np.int64)
    if positions.ndim != 1 or positions.size == 0 or positions.min() < _HBP_MIN or positions.max() > _HBP_MAX:
        raise ValueError("bed_positions must be one or more positions in -524288..524287")

    ms = np.arange(0, int(duration_ms), int(tag_interval_ms), dtype=np.int64)
    if ms[-1] > _MS_MAX:
        raise ValueError("the last elapsed time, %d ms, does not fit in 29 bits" % ms[-1])
    middle = ms + tag_interval_ms / 2
    per_s = np.broadcast_to(np.asarray(rate(middle) if callable(rate) else rate, dtype=np.float64), ms.shape)
    if half_life_ms is not None:
        per_s = per_s * 0.5 ** (middle / half_life_ms)
    if not np.all(np.isfinite(per_s) & (per_s >= 0)):
        raise ValueError("the rate must be finite and not negative at every time")
    mean = per_s * (tag_interval_ms / 1000)

    rng = np.random.default_rng(seed)
    counts = rng.poisson(mean)
    n = int(counts.sum())
    fields = {}
    for name, (a, b) in shapes.items():
        top = _FIELD_MAX[name]
        fields[name] = np.minimum(np.floor(rng.beta(a, b, n) * (top + 1)), top).astype(np.int64)
    prompt = rng.random(n) < prompt_fraction
    peaked = np.clip(np.rint(rng.normal(tof_peak, tof_sigma, n)), -256, 255).astype(np.int64)
    fields["tof"] = np.where(prompt, peaked, rng.integers(-256, 256, n))
    fields["prompt"] = prompt

    # A tally at the first interval of each lost period but the first, for
    # the period before it.
    period = ms // lost_interval_ms
    lost_due = np.r_[False, period[1:] != period[:-1]]
    period_mean = np.bincount(period, weights=mean)
    tallies = np.minimum(rng.poisson(lost_fraction * period_mean[period[lost_due] - 1]), _LOST_MAX)

    step = np.minimum(ms * len(positions) // int(duration_ms), len(positions) - 1)
    bed_slot = ms // bed_interval_ms
    bed_due = np.r_[True, (bed_slot[1:] != bed_slot[:-1]) | (step[1:] != step[:-1])]

    # Each interval: its elapsed-time tag, its bed-position and lost-tally
    # tags if due, then its events.
    tags = 1 + bed_due.astype(np.int64) + lost_due
    first = np.r_[0, np.cumsum(tags + counts)[:-1]]
    packets = np.empty(int((tags + counts).sum()), dtype=encode_elapsed_time(0).dtype)
    is_event = np.ones(len(packets), dtype=bool)
    at = [first, first[bed_due] + 1, first[lost_due] + 1 + bed_due[lost_due]]
    for where, made in zip(at, (encode_elapsed_time(ms), encode_horiz_bed_pos(positions[step[bed_due]]),
                                encode_lost_event_tally(tallies))):
        packets[where] = made
        is_event[where] = False
    packets[is_event] = encode_events(**fields)
    if path is not None:
        write(path, packets)
    return packets
