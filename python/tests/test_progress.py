"""progress=True: tqdm's bar on standard error for the long calls, the same
result as without it, nothing written without it, and no bar left behind
however the call ends."""

import os
import sys

import numpy as np
import pytest

import pkt64
from pkt64 import _progress

tqdm = pytest.importorskip("tqdm", reason="no tqdm (apt-get install python3-tqdm)")

# The test pattern's 1429 packets, 11432 bytes: 11.2k in tqdm's units of 1024.
TOTAL = "11.2k/11.2k"


@pytest.fixture
def pattern(tmp_path):
    path = tmp_path / "pattern.bin"
    path.write_bytes(pkt64.test_pattern())
    return path


KINDS = ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally")


def same(a, b):
    """Whether two results of a call hold the same values."""
    if isinstance(a, pkt64.Result):
        return all(np.array_equal(getattr(a, k), getattr(b, k)) for k in KINDS) and a.end == b.end
    if isinstance(a, pkt64.Columns):
        return all(np.array_equal(a.events[f], b.events[f]) for f in a.events) and a.end == b.end
    if isinstance(a, pkt64.FrameTable):
        return np.array_equal(a.rows, b.rows) and a.end == b.end
    if isinstance(a, list):  # of batches
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


# Each call, and the passes its bar names, in order.
CALLS = [
    ("read", lambda p, **kw: pkt64.read(p, **kw), ["scan", "decode"]),
    ("read columns", lambda p, **kw: pkt64.read_columns(p, fields=("tof",), **kw), ["scan", "decode"]),
    ("read window", lambda p, **kw: pkt64.read(p, ms=(2, 5), layout="columns", **kw), ["scan", "decode"]),
    ("frames", lambda p, **kw: pkt64.frames(p, 2, **kw), ["frames"]),
    ("index", lambda p, **kw: os.path.basename(pkt64.index(p, **kw)), ["index"]),
    ("iter_read", lambda p, **kw: list(pkt64.iter_read(p, 500, **kw)), [None]),
]


@pytest.mark.parametrize("name, call, stages", CALLS, ids=[c[0] for c in CALLS])
def test_a_bar_of_each_pass_that_ends_at_the_file_size(name, call, stages, pattern, capsys):
    plain = call(pattern)
    assert capsys.readouterr() == ("", "")
    if name == "index":
        os.unlink(str(pattern) + ".pkt64i")
    shown = call(pattern, progress=True)
    out, err = capsys.readouterr()
    assert out == "" and same(shown, plain)
    descs = ["pattern.bin" + ("" if s is None else ": " + s) for s in stages]
    # Each pass is shown in order, and the last one ends at the file's size.
    at = [err.index(d + ":") for d in descs]
    assert at == sorted(at)
    assert descs[-1] + ": 100%" in err and TOTAL in err
    assert not tqdm.tqdm._instances, "a bar left open"


@pytest.mark.parametrize("call, passes", [
    (lambda p: pkt64.read(p, progress=True, threads=3), ["scan", "decode"]),
    (lambda p: pkt64.frames(p, 2, progress=True), ["frames"]),
    (lambda p: pkt64.index(p, progress=True), ["index"]),
])
def test_each_pass_reports_every_byte_of_the_file(call, passes, pattern, monkeypatch, capsys):
    # What the module reports, not what the bar shows once finished.
    seen = {}
    report = _progress.Passes.report

    def record(self, stage, done):
        seen[stage] = done
        report(self, stage, done)

    monkeypatch.setattr(_progress.Passes, "report", record)
    call(pattern)
    assert seen == {s: 1429 * 8 for s in passes}


def test_read_frames_passes_progress_on(pattern, capsys):
    pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
    pkt64.read_frames(pattern, fields=("tof",), progress=True)
    assert "pattern.bin: decode: 100%" in capsys.readouterr().err


def test_an_index_stands_for_the_scan_and_the_bar_says_so(pattern, capsys):
    pkt64.index(pattern)
    pkt64.read(pattern, progress=True)
    err = capsys.readouterr().err
    assert "pattern.bin: decode: 100%" in err and ": scan" not in err


def test_a_call_that_fails_mid_read_closes_its_bar(pattern, capsys, monkeypatch):
    # The file cut short once the scan is done: the decode pass finds it
    # changed, and the call raises with the bar taken away.
    report = _progress.Passes.report

    def cut_after_scan(self, stage, done):
        if stage == "scan" and done == 11432:
            os.truncate(pattern, 4000)
        report(self, stage, done)

    monkeypatch.setattr(_progress.Passes, "report", cut_after_scan)
    with pytest.raises(OSError) as e:
        pkt64.read(pattern, progress=True)
    assert e.value.errno == pkt64.INPUT_CHANGED and e.value.filename == str(pattern)
    assert "pattern.bin: scan" in capsys.readouterr().err and not tqdm.tqdm._instances
    # Nothing stays behind for the next call of this thread.
    monkeypatch.undo()
    pkt64.read(pattern)
    assert capsys.readouterr() == ("", "")


def test_a_bar_that_raises_stops_the_call_with_its_exception(pattern, capsys, monkeypatch):
    def broken(self, stage, done):
        raise KeyboardInterrupt

    monkeypatch.setattr(_progress.Passes, "report", broken)
    with pytest.raises(KeyboardInterrupt):
        pkt64.frames(pattern, 2, progress=True)
    assert not tqdm.tqdm._instances
    capsys.readouterr()
    pkt64.frames(pattern, 2)
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_without_tqdm_progress_is_refused_before_any_work(call, pattern, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    index = pattern.with_name("pattern.bin.pkt64i")
    call(pattern)  # no bar asked for: no tqdm needed
    index.unlink(missing_ok=True)
    with pytest.raises(ModuleNotFoundError, match="python3-tqdm"):
        call(pattern, progress=True)
    assert not index.exists() and capsys.readouterr() == ("", "")


def test_progress_takes_true_or_false_only(pattern):
    with pytest.raises(TypeError, match="progress must be True or False"):
        pkt64.read(pattern, progress="yes")
