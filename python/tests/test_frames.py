"""pkt64.frames and pkt64.dask.frames: each frame's figures against a model
built packet by packet from a full read (every packet's ms is that of the
last elapsed-time tag before it, an elapsed-time tag's its own), on the test
pattern and on random, damaged and falling-back runs, at several thread
counts, for widths and for edges."""

import os

import numpy as np
import pytest

import pkt64

UNRECOGNISED = np.array([(0x40000000, 0x80000000)], dtype=pkt64.PACKET_DTYPE)  # bit 15 clear: no kind


def random_run(n, seed, falls_back=False, bad=None, noise=None):
    """Events (prompt or not) among elapsed-time, bed-position, lost-event
    and unrecognised tags, the first tag a few packets in; the ms rise by
    0 to 3, or fall back once half-way; a packet at `bad` out of sync, or
    `noise` random bytes written over the middle."""
    rng = np.random.default_rng(seed)
    p = pkt64.encode_events(ax=rng.integers(0, 64, n), prompt=rng.integers(0, 2, n))
    at = np.sort(rng.choice(np.arange(7, n), n // 30, replace=False))
    ms = np.cumsum(rng.integers(0, 4, len(at)))
    if falls_back:
        ms[len(ms) // 2:] -= ms[len(ms) // 2] // 2
    p[at] = pkt64.encode_elapsed_time(ms)
    rest = rng.permutation(np.setdiff1d(np.arange(n), at))
    hb, lt, un = rest[: n // 300], rest[n // 300: n // 100], rest[n // 100: n // 100 + 50]
    p[hb] = pkt64.encode_horiz_bed_pos(rng.integers(-500, 500, len(hb)))
    p[lt] = pkt64.encode_lost_event_tally(rng.integers(0, 1 << 20, len(lt)))
    p[un] = UNRECOGNISED
    data = bytearray(p.tobytes())
    if bad is not None:
        data[bad * 8 + 3] |= 0x80  # ew1 bit 31
    if noise is not None:
        data[len(data) // 2: len(data) // 2 + noise] = rng.integers(0, 256, noise, dtype=np.uint8).tobytes()
    return bytes(data)


def model(path, on, width=None, origin=0, edges=None):
    """(rows, untimed, outside) of FRAME_DTYPE, packet by packet from read."""
    run = pkt64.read(path, on_sync_error=on, fields=("pkt_cnt", "prompt", "ms", "hbp_se"))
    n = run.end.pkt_cnt  # the in-sync packets are 1..n, across gaps
    kind = np.full(n + 1, "u")  # unrecognised unless a kind holds it
    for k, tags in (("e", run.events), ("t", run.elapsed_time), ("b", run.horiz_bed_pos), ("l", run.lost_event_tally)):
        kind[tags["pkt_cnt"]] = k
    ms = np.full(n + 1, pkt64.NO_MS, dtype=np.int64)
    ms[run.elapsed_time["pkt_cnt"]] = run.elapsed_time["ms"]
    last = np.maximum.accumulate(np.where(ms != pkt64.NO_MS, np.arange(n + 1), 0))
    ms = np.where(last > 0, ms[last], pkt64.NO_MS)[1:]
    kind = kind[1:]
    assert (ms[run.events["pkt_cnt"] - 1] == run.events["ms"]).all()  # read's own time agrees
    prompt = np.zeros(n, bool)
    prompt[run.events["pkt_cnt"] - 1] = run.events["prompt"]
    hbp = np.full(n, pkt64.NO_HBP, dtype=np.int64)
    hbp[run.events["pkt_cnt"] - 1] = run.events["hbp_se"]
    lost = np.zeros(n, np.int64)
    lost[run.lost_event_tally["pkt_cnt"] - 1] = run.lost_event_tally["lost"]

    timed = ms != pkt64.NO_MS
    if edges is None:
        frame = np.where(timed & (ms >= origin), (ms - origin) // width, -1)
        ids = np.unique(frame[frame >= 0])
        bounds = [(origin + k * width, origin + (k + 1) * width) for k in ids]
    else:
        frame = np.searchsorted(edges, ms, side="right") - 1
        frame[~timed | (frame >= len(edges) - 1)] = -1
        ids = np.arange(len(edges) - 1)
        bounds = list(zip(edges[:-1], edges[1:]))

    # Each packet's row: a frame's place in `ids`, then untimed, then outside.
    place = np.searchsorted(ids, frame) if len(ids) else np.zeros(n, np.int64)
    place = np.where(~timed, len(ids), np.where(frame < 0, len(ids) + 1, place))
    rows = np.zeros(len(ids) + 2, pkt64.FRAME_DTYPE)

    def tally(sel, weights=None):
        w = None if weights is None else weights[sel]
        return np.bincount(place[sel], w, minlength=len(rows)).astype(np.uint64)

    ev = kind == "e"
    rows["packets"], rows["events"], rows["prompt"] = tally(slice(None)), tally(ev), tally(ev & prompt)
    rows["not_prompt"] = rows["events"] - rows["prompt"]
    rows["lost_tallies"], rows["lost"], rows["bed_tags"] = tally(kind == "l"), tally(kind == "l", lost), tally(kind == "b")
    rows["hbp_se"] = pkt64.NO_HBP
    first_rows, first = np.unique(place[ev], return_index=True)  # the first event of each, in stream order
    rows["hbp_se"][first_rows] = hbp[np.flatnonzero(ev)[first]]
    rows["start_ms"], rows["end_ms"] = pkt64.NO_MS, pkt64.NO_MS
    if len(ids):
        rows["start_ms"][:-2], rows["end_ms"][:-2] = np.array(bounds).T
    width = (rows["end_ms"] - rows["start_ms"])[:-2].astype(np.float64)
    rows["rate"][:-2] = rows["events"][:-2].astype(np.float64) * 1000.0 / width
    rows["corrected_rate"][:-2] = (rows["events"][:-2].astype(np.float64)
                                   + rows["lost"][:-2].astype(np.float64)) * 1000.0 / width
    rows, untimed, outside = rows[:-2], rows[-2], rows[-1]
    return rows, untimed, outside


def same(table, want):
    rows, untimed, outside = want
    assert table.rows.dtype == pkt64.FRAME_DTYPE
    assert table.rows.tolist() == rows.tolist()
    assert (table.untimed.tolist(), table.outside.tolist()) == (untimed.tolist(), outside.tolist())


RUNS = [("pattern", None, "stop"),
        ("empty", b"", "stop"),
        ("events alone, no time", pkt64.encode_events(ax=np.arange(200_000) % 64).tobytes(), "stop"),
        ("rising", dict(n=300_000, seed=1), "stop"),
        ("falling back", dict(n=300_000, seed=2, falls_back=True), "stop"),
        ("out of sync, stopped", dict(n=300_000, seed=3, bad=170_000), "stop"),
        ("out of sync, recovered", dict(n=300_000, seed=3, bad=170_000), "recover"),
        ("noise recovered", dict(n=300_000, seed=4, noise=5_000), "recover")]


@pytest.fixture(scope="module", params=RUNS, ids=[r[0] for r in RUNS])
def run(request, tmp_path_factory):
    name, kw, on = request.param
    path = tmp_path_factory.mktemp("frames") / "run.bin"
    path.write_bytes(pkt64.test_pattern() if kw is None else kw if isinstance(kw, bytes) else random_run(**kw))
    return path, on


# Widths that cut the runs in many places, one frame for all, an origin
# past some ms; edges that leave packets out on both sides.
CUTS = [dict(width=1), dict(width=7, origin=3), dict(width=1 << 29), dict(width=50, origin=-20),
        dict(edges=[2, 3, 5, 100, 101, 2000])]


@pytest.mark.parametrize("cut", CUTS, ids=[str(c) for c in CUTS])
def test_every_frame_holds_the_packets_whose_time_lies_in_it(run, cut):
    path, on = run
    want = model(path, on, cut.get("width"), cut.get("origin", 0), cut.get("edges"))
    kw = dict(edges=cut["edges"]) if "edges" in cut else dict(width_ms=cut["width"], origin_ms=cut.get("origin", 0))
    tables = [pkt64.frames(path, on_sync_error=on, threads=t, **kw) for t in range(1, 9)]
    same(tables[0], want)
    for t in tables[1:]:
        assert t.rows.tolist() == tables[0].rows.tolist()
        assert (t.untimed.tolist(), t.outside.tolist()) == (tables[0].untimed.tolist(), tables[0].outside.tolist())
    full = pkt64.read(path, on_sync_error=on, fields=())
    assert (tables[0].end, tables[0].gaps) == (full.end, full.gaps)
    # Every in-sync packet lies in one row, or apart.
    assert int(tables[0].rows["packets"].sum() + tables[0].untimed["packets"] + tables[0].outside["packets"]) == \
        full.end.pkt_cnt


def test_the_test_pattern_in_frames_of_one_ms(tmp_path):
    # The pattern's tag groups give ms 0 to 8, lost 0 to 8 and positions 0
    # to -8, a group before each sweep (40, 40, 133, 80, 80, 256, 256, 512
    # events, then the prompt 0 one and the last event), and its last three
    # tags stand at 0x1fffffff ms with lost 0xfffff.
    path = tmp_path / "pattern.bin"
    path.write_bytes(pkt64.test_pattern())
    t = pkt64.frames(path, width_ms=1)
    assert t.rows[["start_ms", "end_ms", "events", "not_prompt", "lost", "hbp_se"]].tolist() == \
        [(k, k + 1, e, int(k == 8), k, -k) for k, e in enumerate([40, 40, 133, 80, 80, 256, 256, 512, 2])] + \
        [(0x1FFFFFFF, 0x20000000, 0, 0, 0xFFFFF, pkt64.NO_HBP)]
    assert t.rows["rate"][:3].tolist() == [40_000.0, 40_000.0, 133_000.0]
    assert t.rows["corrected_rate"][:3].tolist() == [40_000.0, 41_000.0, 135_000.0]
    assert t.end == pkt64.End("end_of_input", 1429, 0, None, None) and t.gaps == []
    df = t.to_pandas()
    assert list(df.columns) == list(pkt64.FRAME_DTYPE.names) and df["events"].sum() == 1399


def test_a_list_of_files_gives_a_table_each_and_the_index_changes_nothing(tmp_path):
    a, b = tmp_path / "a.bin", tmp_path / "b.bin"
    a.write_bytes(pkt64.test_pattern())
    b.write_bytes(random_run(100_000, 5, falls_back=True))
    tables = pkt64.frames([a, os.fsencode(b)], 10)
    assert [t.rows.tolist() for t in tables] == [pkt64.frames(p, 10).rows.tolist() for p in (a, b)]
    pkt64.index(b)
    assert pkt64.frames(b, 10).rows.tolist() == tables[1].rows.tolist()


def test_a_stream_out_of_sync_raises_when_asked(tmp_path):
    path = tmp_path / "bad.bin"
    path.write_bytes(random_run(1000, 6, bad=500))
    with pytest.raises(pkt64.SyncError) as e:
        pkt64.frames(path, on_sync_error="raise")
    assert e.value.pkt_cnt == 500
    assert pkt64.frames(path).end.pkt_cnt == 500


@pytest.mark.parametrize("kw, error, words", [
    (dict(width_ms=0), ValueError, "width_ms must be at least 1"),
    (dict(width_ms=2**53 + 1), ValueError, "width_ms must lie within"),
    (dict(width_ms=1.5), TypeError, "width_ms must be an int"),
    (dict(width_ms=10, edges=[0, 1]), ValueError, "give one of them"),
    (dict(edges=[5]), ValueError, "at least two"),
    (dict(edges=[0, 5, 5]), ValueError, "each greater"),
    (dict(edges=[0.0, 5.0]), TypeError, "edges must be integers"),
    (dict(origin_ms=-(2**60)), ValueError, "origin_ms must lie within"),
    (dict(threads=0), ValueError, "threads must be"),
])
def test_frames_refuse_what_are_no_frames(tmp_path, kw, error, words):
    path = tmp_path / "p.bin"
    path.write_bytes(pkt64.test_pattern())
    with pytest.raises(error, match=words):
        pkt64.frames(path, **kw)


def test_a_pipe_is_read_as_a_stream_and_a_missing_file_named(tmp_path):
    import threading

    path, fifo = tmp_path / "run.bin", tmp_path / "fifo"
    data = random_run(300_000, 8, falls_back=True, bad=250_000)
    path.write_bytes(data)
    os.mkfifo(fifo)
    for kw in (dict(width_ms=3, origin_ms=10), dict(edges=[0, 50, 51, 5000])):
        writer = threading.Thread(target=fifo.write_bytes, args=(data,))
        writer.start()
        piped = pkt64.frames(fifo, **kw)
        writer.join()
        same(piped, model(path, "stop", kw.get("width_ms"), kw.get("origin_ms", 0), kw.get("edges")))
        assert (piped.end, piped.gaps) == (pkt64.read(path, fields=()).end, [])
    with pytest.raises(ValueError, match="recovery needs a regular file"):
        pkt64.frames(fifo, recover=True)
    with pytest.raises(FileNotFoundError) as e:
        pkt64.frames(tmp_path / "missing.bin")
    assert e.value.filename == str(tmp_path / "missing.bin")


def test_dask_gives_the_tables_of_frames(tmp_path):
    pytest.importorskip("dask", reason="no Dask (apt-get install python3-dask)")
    pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
    import pkt64.dask

    a, b = tmp_path / "a.bin", tmp_path / "b.bin"
    a.write_bytes(pkt64.test_pattern())
    b.write_bytes(random_run(100_000, 7, bad=60_000))
    graph = pkt64.dask.frames([a, b], edges=[0, 10, 100, 1000], recover=True)
    got = graph.compute()
    want = pkt64.frames([a, b], edges=[0, 10, 100, 1000], recover=True)
    assert [(t.rows.tolist(), t.end, t.gaps) for t in got] == [(t.rows.tolist(), t.end, t.gaps) for t in want]
    with pytest.raises(ValueError, match="give one of them"):
        pkt64.dask.frames([a], 5, edges=[0, 1])
    b.write_bytes(b.read_bytes()[:-8])
    with pytest.raises(OSError, match="changed since the graph was built"):
        graph.compute()


def test_the_readmes_window_and_frames_print_what_they_show(tmp_path, monkeypatch):
    import doctest

    from test_docs import doc_block
    from conftest import ROOT

    monkeypatch.chdir(tmp_path)
    pkt64.write("pattern.bin", pkt64.test_pattern())
    session = doc_block(ROOT / "README.md", "python-time")
    test = doctest.DocTestParser().get_doctest(session, {"pkt64": pkt64}, "README", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0 and runner.tries == 4
