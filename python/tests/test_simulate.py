"""pkt64.simulate: a synthetic run, checked by its statistics against the
parameters it was given, with fixed seeds. Tolerances are five standard
deviations of the quantity checked, so a correct generator fails none of
them for any seed in practice, while a wrong rate, share or peak fails."""

import numpy as np
import pytest

import pkt64
from pkt64.simulate import FIELD_SHAPES


def run_of(**kw):
    packets = pkt64.simulate(**kw)
    run = pkt64.decode(packets)
    assert (run.end.kind, run.end.count, run.end.fragment, run.unrecognised) == ("end_of_input", len(packets), 0, 0)
    return run


def interval_of(run, pkt_cnt):
    """The ms of the elapsed-time interval in which each packet lies."""
    et = run.elapsed_time
    return et["ms"][np.searchsorted(et["pkt_cnt"], pkt_cnt) - 1].astype(np.int64)


def test_tags_come_at_their_intervals_and_the_bed_moves_in_steps():
    positions = (-3000, 0, 3000, 6000, 9000)
    run = run_of(seed=3, duration_ms=10_000, tag_interval_ms=2, rate=20_000.0, half_life_ms=None,
                 lost_interval_ms=500, lost_fraction=0.05, bed_positions=positions, bed_interval_ms=700)
    et = run.elapsed_time
    assert et["ms"].tolist() == list(range(0, 10_000, 2))
    assert et["pkt_cnt"][0] == 1  # the run starts with its first elapsed-time tag

    # A bed-position tag at the start, every 700 ms and at each step (every
    # 2000 ms), right after its interval's elapsed-time tag.
    bed = run.horiz_bed_pos
    times = sorted(set(range(0, 10_000, 700)) | {2000, 4000, 6000, 8000})
    assert interval_of(run, bed["pkt_cnt"]).tolist() == times
    assert bed["hbp_se"].tolist() == [positions[t // 2000] for t in times]
    assert np.array_equal(bed["pkt_cnt"], et["pkt_cnt"][np.asarray(times) // 2] + 1)

    # A tally every 500 ms from 500 on, each of about 5 % of a period's
    # 10,000 events.
    lost = run.lost_event_tally
    assert interval_of(run, lost["pkt_cnt"]).tolist() == list(range(500, 10_000, 500))
    assert abs(lost["lost"].astype(np.int64) - 500).max() < 5 * np.sqrt(500)


@pytest.mark.parametrize(
    "rate, half_life_ms, expected",
    [
        (30_000.0, None, lambda t: np.full_like(t, 30_000.0)),
        (40_000.0, 2_000.0, lambda t: 40_000.0 * 0.5 ** (t / 2_000.0)),
        (lambda t: np.where(t < 3_000, 5_000.0, 50_000.0), None, lambda t: np.where(t < 3_000, 5_000.0, 50_000.0)),
    ],
    ids=["constant", "decaying", "a function of time"],
)
def test_the_event_rate_follows_the_parameters(rate, half_life_ms, expected):
    run = run_of(seed=7, duration_ms=6_000, tag_interval_ms=1, rate=rate, half_life_ms=half_life_ms)
    # Events per 250 ms against the mean: the rate at each ms's middle.
    ms = np.arange(6_000) + 0.5
    want = expected(ms).reshape(24, 250).sum(axis=1) / 1000
    got = np.bincount(interval_of(run, run.events["pkt_cnt"]) // 250, minlength=24)
    assert np.all(np.abs(got - want) < 5 * np.sqrt(want)), (got, want)


def test_prompt_events_have_a_peaked_tof_over_a_flat_background():
    run = run_of(seed=11, duration_ms=10_000, rate=30_000.0, half_life_ms=None, prompt_fraction=0.25,
                 tof_peak=-20.0, tof_sigma=8.0)
    ev = run.events
    n = len(ev)
    assert abs(n - 300_000) < 5 * np.sqrt(300_000)
    share = ev["prompt"].mean()
    assert abs(share - 0.25) < 5 * np.sqrt(0.25 * 0.75 / n)

    prompt = ev["tof"][ev["prompt"]].astype(np.float64)
    assert abs(prompt.mean() + 20) < 5 * 8 / np.sqrt(len(prompt))
    assert abs(prompt.std() - np.sqrt(8.0**2 + 1 / 12)) < 0.05 * 8  # rounding adds 1/12
    # Flat: each eighth of -256..255 holds an eighth of the other events,
    # both ends included.
    other = ev["tof"][~ev["prompt"]].astype(np.int64)
    eighths = np.bincount((other + 256) // 64, minlength=8)
    assert np.all(np.abs(eighths - len(other) / 8) < 5 * np.sqrt(len(other) / 8)), eighths
    assert (other.min(), other.max()) == (-256, 255)


def test_event_fields_are_peaked_over_their_ranges():
    shapes = {"ax": (2.0, 6.0), "be": (3.0, 3.0)}
    ev = run_of(seed=5, duration_ms=5_000, rate=40_000.0, half_life_ms=None, field_shapes=shapes).events
    sizes = {"ax": 64, "bx": 64, "xe": 256, "ay": 128, "by": 128, "ae": 256, "be": 256}
    for name, size in sizes.items():
        a, b = shapes.get(name, FIELD_SHAPES[name])
        values = ev[name].astype(np.float64)
        # A beta draw stretched over 0..size and cut to whole numbers.
        want_mean = size * a / (a + b) - 0.5
        assert abs(values.mean() - want_mean) < 0.01 * size, name
        counts = np.bincount(ev[name], minlength=size)
        assert counts.max() > 3 * max(counts[0], counts[-1]), name  # a peak, low at the ends
        mode = size * (a - 1) / (a + b - 2)
        assert abs(np.argmax(np.convolve(counts, np.ones(5), "same")) - mode) < 0.1 * size, name


def test_a_seed_gives_the_same_packets_and_a_path_gets_them(tmp_path):
    a = pkt64.simulate(seed=1, duration_ms=500)
    assert a.dtype == pkt64.PACKET_DTYPE
    assert pkt64.simulate(seed=1, duration_ms=500).tobytes() == a.tobytes()
    assert pkt64.simulate(seed=2, duration_ms=500).tobytes() != a.tobytes()
    path = tmp_path / "run.bin"
    assert pkt64.simulate(path, seed=1, duration_ms=500).tobytes() == a.tobytes()
    assert path.read_bytes() == a.tobytes()


@pytest.mark.parametrize(
    "kw",
    [
        {"duration_ms": 0},
        {"tag_interval_ms": 0.5},
        {"duration_ms": 0x20000001, "tag_interval_ms": 0x20000000},
        {"prompt_fraction": 1.5},
        {"tof_sigma": 0},
        {"half_life_ms": -1},
        {"rate": -1.0},
        {"rate": lambda t: np.full_like(t, np.nan)},
        {"bed_positions": (0, 524288)},
        {"bed_positions": ()},
        {"field_shapes": {"tof": (1, 1)}},
        {"field_shapes": {"ax": (0, 1)}},
    ],
)
def test_parameters_outside_their_ranges_are_refused(kw):
    with pytest.raises(ValueError):
        pkt64.simulate(**kw)
