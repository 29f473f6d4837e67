"""examples/plot_run.py on the test pattern: the numbers it plots."""

import importlib.util
import subprocess
import sys

import numpy as np
import pytest
from conftest import ROOT

import pkt64

pytest.importorskip("matplotlib", reason="matplotlib is not installed (python3-matplotlib)")
SCRIPT = ROOT / "examples" / "plot_run.py"


def load():
    found = importlib.util.spec_from_file_location("plot_run", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def one_each(size, first, last, at, total):
    """Counts of a swept field: one event per value first..last, the rest at `at`."""
    c = np.zeros(size, dtype=np.int64)
    c[first:last + 1] = 1
    c[at] += total - (last - first + 1)
    return c


def test_plot_of_the_test_pattern_shows_its_sweeps_and_tags(pattern_file, tmp_path):
    module = load()
    # Batches of 100 packets: the histograms add up across them.
    fig = module.figure(pattern_file, batch=100)
    axes = {ax.get_title() or ax.get_title("left"): ax for ax in fig.axes}

    # 1399 events; each field is swept once and holds its default elsewhere.
    expected = {"ax": one_each(64, 0, 39, 0, 1399), "bx": one_each(64, 0, 39, 0, 1399),
                "xe": one_each(256, 1, 133, 1, 1399), "ay": one_each(128, 0, 79, 0, 1399),
                "by": one_each(128, 0, 79, 0, 1399), "ae": one_each(256, 0, 255, 0, 1399),
                "be": one_each(256, 0, 255, 0, 1399)}
    for name, counts in expected.items():
        (patch,) = axes[name].patches
        assert patch.get_data().values.tolist() == counts.tolist(), name
    # prompt is 0 in one packet only (tof 0); the tof sweep has prompt 1.
    tof = {p.get_label(): p.get_data().values for p in axes["tof by prompt"].patches}
    assert tof["not prompt"].tolist() == [0] * 256 + [1] + [0] * 255
    assert tof["prompt"].tolist() == one_each(512, 0, 511, 256, 1398).tolist()

    # The maps: one field of a pair swept while the other holds 0, then the
    # other (ax 0..39 with ay 0, then ay 0..79 with ax 0), and ae then be;
    # every other event at (0, 0). Each mesh is drawn y by x.
    def mesh(title, nx, ny):
        (quad,) = axes[title].collections
        return np.ma.filled(quad.get_array(), 0).reshape(ny, nx).T  # no event: masked

    for title, nx, ny, sweep_x, sweep_y in (("a side: ax by ay", 64, 128, 40, 80), ("b side: bx by by", 64, 128, 40, 80),
                                            ("ae by be", 256, 256, 256, 256)):
        want = np.zeros((nx, ny), np.int64)
        want[1:sweep_x, 0] = 1
        want[0, 1:sweep_y] = 1
        want[0, 0] = 1399 - (sweep_x - 1) - (sweep_y - 1)
        assert (mesh(title, nx, ny) == want).all(), title

    # Every count of a field is 1 but its default's: decades apart, so log.
    assert all(axes[name].get_yscale() == "log" for name in list(expected) + ["tof by prompt"])

    # Elapsed times 0 to 8 ms, one tag group before each sweep, then the
    # final tags at 0x1fffffff, far beyond: left off the axis and named
    # under it. Frames of 1 ms: each sweep's events in its frame, a second;
    # corrected, with the tally of k lost events in frame k.
    rate = {p.get_label(): p.get_data() for p in axes["event rate"].patches}
    assert rate["events"].edges.tolist() == list(range(10))
    events = [40, 40, 133, 80, 80, 256, 256, 512, 2]
    assert rate["events"].values.tolist() == [1000.0 * e for e in events]
    assert rate["with losses"].values.tolist() == [1000.0 * (e + k) for k, e in enumerate(events)]
    lines = {name: axes[name].lines[0] for name in ("lost events", "bed position")}
    assert [list(map(int, line.get_xdata())) for line in lines.values()] == [list(range(9))] * 2
    assert list(lines["lost events"].get_ydata()) == list(range(9))
    assert list(lines["bed position"].get_ydata()) == [-k for k in range(9)]
    for name in ("event rate", "lost events", "bed position"):
        assert axes[name].get_xlabel() == "elapsed time (ms)\nnot drawn: 3 packets at 536870911 ms", name
        assert axes[name].get_xlim()[1] < 10, name

    # The legends stand above their panels' plotting areas.
    fig.canvas.draw()
    for name in ("tof by prompt", "event rate"):
        assert axes[name].get_legend().get_window_extent().y0 >= axes[name].get_window_extent().y1 - 1, name


def test_plot_of_a_synthetic_run_shows_its_rate_tof_peak_and_bed_steps(tmp_path):
    path = tmp_path / "run.bin"
    pkt64.write(path, pkt64.simulate(seed=4, duration_ms=20_000, rate=10_000.0, half_life_ms=10_000.0,
                                     prompt_fraction=0.5, tof_peak=30.0, tof_sigma=4.0,
                                     bed_positions=(100, 200, 300, 400), bed_interval_ms=5_000))
    module = load()
    fig = module.figure(path)
    axes = {ax.get_title() or ax.get_title("left"): ax for ax in fig.axes}
    # 200 frames of 100 ms; events a second against the mean, 10000 halving
    # every 10 s (five standard deviations of a frame's count).
    rate = {p.get_label(): p.get_data() for p in axes["event rate"].patches}
    edges, values = rate["events"].edges, rate["events"].values
    assert edges.tolist() == [100 * k for k in range(201)]
    want = 10_000 * 0.5 ** ((edges[:-1] + 50) / 10_000)
    assert np.all(np.abs(values - want) / 10 < 5 * np.sqrt(want / 10))
    assert axes["event rate"].get_yscale() == "linear"
    # The corrected rate adds each frame's lost events, from its tallies.
    run = pkt64.read(path, fields=())
    tally = run.lost_event_tally
    tally_ms = run.elapsed_time["ms"][np.searchsorted(run.elapsed_time["pkt_cnt"], tally["pkt_cnt"]) - 1]
    lost = np.bincount(tally_ms // 100, tally["lost"], minlength=200)
    assert np.allclose(rate["with losses"].values - values, lost * 10)
    # The prompt peak over the flat background: its highest bar at 30, ten
    # times the background's bars.
    tof = {p.get_label(): p.get_data() for p in axes["tof by prompt"].patches}
    assert tof["prompt"].edges[np.argmax(tof["prompt"].values)] + 0.5 == 30
    assert tof["prompt"].values.max() > 10 * tof["not prompt"].values.max()
    # The bed at each position for 5 s, a tag every 5 s: the frames' steps.
    bed = axes["bed position"].lines[0]
    steps = np.flatnonzero(np.diff(bed.get_ydata())) + 1
    assert list(map(int, bed.get_xdata()[np.r_[0, steps]])) == [0, 5_000, 10_000, 15_000]
    assert list(bed.get_ydata()[np.r_[0, steps]]) == [100, 200, 300, 400]
    assert list(axes["lost events"].lines[0].get_xdata()) == list(range(1_000, 20_000, 1_000))
    assert all(axes[name].get_yscale() == "linear" for name, _ in module.FIELDS)


def test_plot_run_writes_a_png_and_reports_a_missing_file(pattern_file, tmp_path):
    out = tmp_path / "run.png"
    done = subprocess.run([sys.executable, str(SCRIPT), str(pattern_file), str(out)], capture_output=True)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "missing.bin"), str(out)],
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, "%s: No such file or directory\n" % (tmp_path / "missing.bin"))
