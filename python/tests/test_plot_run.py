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
    axes = {ax.get_title(): ax for ax in fig.axes}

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

    ms = [0, 1, 2, 3, 4, 5, 6, 7, 8, 0x1FFFFFFF]
    lines = {name: axes[name].lines[0] for name in
             ("events per elapsed-time interval", "lost-event tally", "bed position")}
    assert [list(map(int, line.get_xdata())) for line in lines.values()] == [ms] * 3
    assert list(lines["events per elapsed-time interval"].get_ydata()) == [40, 40, 133, 80, 80, 256, 256, 512, 2, 0]
    assert list(lines["lost-event tally"].get_ydata()) == [0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFFFFF]
    assert list(lines["bed position"].get_ydata()) == [0, -1, -2, -3, -4, -5, -6, -7, -8, -524288]


def test_plot_run_writes_a_png_and_reports_a_missing_file(pattern_file, tmp_path):
    out = tmp_path / "run.png"
    done = subprocess.run([sys.executable, str(SCRIPT), str(pattern_file), str(out)], capture_output=True)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    done = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path / "missing.bin"), str(out)],
                          capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (1, "%s: No such file or directory\n" % (tmp_path / "missing.bin"))
