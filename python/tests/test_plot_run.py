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
    fig = load().figure(pkt64.read(pattern_file))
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

    # Every count of a field is 1 but its default's: decades apart, so log.
    assert all(axes[name].get_yscale() == "log" for name in list(expected) + ["tof by prompt"])

    # Elapsed times 0 to 8 ms, one tag group before each sweep, then the
    # final 0x1fffffff, far beyond: left off the axis and named under it.
    # Events per ms: each sweep's events in its 1-ms interval.
    (rate,) = axes["event rate"].patches
    assert rate.get_data().edges.tolist() == list(range(10))
    assert rate.get_data().values.tolist() == [40, 40, 133, 80, 80, 256, 256, 512, 2]
    lines = {name: axes[name].lines[0] for name in ("lost-event tally", "bed position")}
    assert [list(map(int, line.get_xdata())) for line in lines.values()] == [list(range(9))] * 2
    assert list(lines["lost-event tally"].get_ydata()) == list(range(9))
    assert list(lines["bed position"].get_ydata()) == [-k for k in range(9)]
    for name in ("event rate", "lost-event tally", "bed position"):
        assert axes[name].get_xlabel() == "elapsed time (ms)\n1 later tag not drawn, at 536870911 ms", name
        assert axes[name].get_xlim()[1] < 10, name

    # The legend stands above the tof panel's plotting area.
    fig.canvas.draw()
    tof_axes = axes["tof by prompt"]
    assert tof_axes.get_legend().get_window_extent().y0 >= tof_axes.get_window_extent().y1 - 1


def test_plot_of_a_synthetic_run_shows_its_rate_tof_peak_and_bed_steps():
    run = pkt64.decode(pkt64.simulate(seed=4, duration_ms=20_000, rate=10_000.0, half_life_ms=10_000.0,
                                      prompt_fraction=0.5, tof_peak=30.0, tof_sigma=4.0,
                                      bed_positions=(100, 200, 300, 400), bed_interval_ms=5_000))
    fig = load().figure(run)
    axes = {ax.get_title() or ax.get_title("left"): ax for ax in fig.axes}
    # 200 bins of 100 ms; events per ms against the mean, 10 halving every
    # 10 s (five standard deviations of a bin's count).
    (rate,) = axes["event rate"].patches
    edges, values = rate.get_data().edges, rate.get_data().values
    assert edges.tolist() == [100.0 * k for k in range(201)]
    want = 10 * 0.5 ** ((edges[:-1] + 50) / 10_000)
    assert np.all(np.abs(values - want) * 100 < 5 * np.sqrt(want * 100))
    assert axes["event rate"].get_yscale() == "linear"
    # The prompt peak over the flat background: its highest bar at 30, ten
    # times the background's bars.
    tof = {p.get_label(): p.get_data() for p in axes["tof by prompt"].patches}
    assert tof["prompt"].edges[np.argmax(tof["prompt"].values)] + 0.5 == 30
    assert tof["prompt"].values.max() > 10 * tof["not prompt"].values.max()
    # The bed at each position for 5 s, a tag every 5 s.
    bed = axes["bed position"].lines[0]
    assert list(map(int, bed.get_xdata())) == [0, 5_000, 10_000, 15_000]
    assert list(bed.get_ydata()) == [100, 200, 300, 400]
    assert list(axes["lost-event tally"].lines[0].get_xdata()) == list(range(1_000, 20_000, 1_000))
    assert all(axes[name].get_yscale() == "linear" for name, _ in load().FIELDS)


def test_plot_run_writes_a_png_and_reports_a_missing_file(pattern_file, tmp_path):
    out = tmp_path / "run.png"
    done = subprocess.run([sys.executable, str(SCRIPT), str(pattern_file), str(out)], capture_output=True)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "missing.bin"), str(out)],
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, "%s: No such file or directory\n" % (tmp_path / "missing.bin"))
