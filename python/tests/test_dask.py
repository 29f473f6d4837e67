"""pkt64.dask on a real cluster: a scheduler and two worker processes on
127.0.0.1, started here and stopped by their PIDs, the workers in a
working directory of their own. Every frame must equal, row for row, the
frames of pkt64.read; a file that changed since its graph was built must
fail the computation."""

import errno

import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import fixture_bytes

import pkt64

dd = pytest.importorskip("dask.dataframe", reason="no Dask (apt-get install python3-dask python3-distributed)")
pd = pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
distributed = pytest.importorskip("distributed", reason="no distributed (apt-get install python3-distributed)")

import pkt64.dask  # noqa: E402


@pytest.fixture(scope="module")
def worker_dir(tmp_path_factory):
    """The workers' working directory, which is not the client's."""
    return tmp_path_factory.mktemp("workers")


@pytest.fixture(scope="module")
def client(tmp_path_factory, worker_dir):
    """A distributed.Client of a scheduler and two single-threaded workers,
    each its own process started from the command line in worker_dir, each
    importing the pkt64 under test."""
    tmp = tmp_path_factory.mktemp("cluster")
    info = tmp / "scheduler.json"
    # The folder the package under test was imported from comes first, by
    # its absolute name, whatever the workers' directory.
    package = os.path.dirname(os.path.dirname(os.path.abspath(pkt64.__file__)))
    inherited = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False", PYTHONPATH=os.pathsep.join([package] + inherited))
    log = open(tmp / "cluster.log", "wb")
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                               "--port", "0", "--dashboard-address", ":0", "--scheduler-file", str(info)],
                              stdout=log, stderr=log, env=env)]
    try:
        for _ in range(300):
            if info.exists() and info.stat().st_size:
                break
            time.sleep(0.1)
        for _ in range(2):
            procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--nthreads", "1",
                                           "--no-nanny", "--host", "127.0.0.1", "--scheduler-file", str(info)],
                                          stdout=log, stderr=log, env=env, cwd=worker_dir))
        c = distributed.Client(scheduler_file=str(info), timeout=60)
        c.wait_for_workers(2, timeout=60)
        assert c.scheduler_info()["address"].startswith("tcp://127.0.0.1:")
        here = (os.path.abspath(pkt64.__file__), str(worker_dir))
        assert set(c.run(lambda: (__import__("pkt64").__file__, os.getcwd())).values()) == {here}
        yield c
        c.close()
    finally:
        for p in procs:
            os.kill(p.pid, signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
        log.close()


def packets(n, seed, bad=None):
    rng = np.random.default_rng(seed)
    ev = pkt64.encode_events(ax=rng.integers(0, 64, n), tof=rng.integers(-256, 256, n),
                             prompt=rng.integers(0, 2, n), ae=rng.integers(0, 256, n))
    pick = rng.random(n) < 0.05
    ev[pick] = np.concatenate([pkt64.encode_elapsed_time(np.arange(n)), pkt64.encode_lost_event_tally([7] * n),
                               pkt64.encode_horiz_bed_pos([-3] * n)])[rng.integers(0, 3 * n, pick.sum())]
    if bad is not None:
        ev["ew1"][bad] |= 0x80000000
    return ev.tobytes()


def files(tmp_path):
    """Chunks of 100 packets: a sync error in a middle chunk, exactly at a
    chunk boundary, at packet 0; fragments; an empty file; unrecognised tags."""
    out = {
        "whole": packets(1000, 1),
        "middle": packets(1000, 2, 450) + b"xyz",
        "boundary": packets(1000, 3, 300),
        "first": packets(500, 4, 0),
        "fragment": packets(250, 5) + b"\x01\x02\x03\x04\x05",
        "empty": b"",
        "unrecognised": fixture_bytes("only_unrecognised_tags"),
        "pattern": pkt64.test_pattern(),
    }
    paths = []
    for name, data in out.items():
        p = tmp_path / (name + ".bin")
        p.write_bytes(data)
        paths.append(str(p))
    return paths


def expected(paths, kind="events", **kw):
    frames = []
    for p in paths:
        arr = getattr(pkt64.read(p, **kw), kind)
        f = pd.DataFrame(arr)
        f["file"] = p
        frames.append(f)
    return pd.concat(frames, ignore_index=True)


def computed(frame, client):
    got = client.compute(frame).result().reset_index()
    got["file"] = got["file"].astype(str)
    return got


def test_events_equal_read_row_for_row_on_the_cluster(client, tmp_path):
    paths = files(tmp_path)
    ddf = pkt64.dask.read_events(paths, chunk_packets=100)
    assert ddf.npartitions >= 30
    pd.testing.assert_frame_equal(computed(ddf, client), expected(paths), check_dtype=True)
    # One file: divisions are known, and the frame is the same.
    one = pkt64.dask.read_events(paths[1], chunk_packets=100, fields=("tof", "prompt"))
    assert one.known_divisions
    want = expected(paths[1:2])[["pkt_cnt", "tof", "prompt", "file"]]
    pd.testing.assert_frame_equal(computed(one, client), want)


def test_tags_and_ends_equal_read(client, tmp_path):
    paths = files(tmp_path)
    for kind in ("elapsed_time", "horiz_bed_pos", "lost_event_tally"):
        got = computed(pkt64.dask.read_tags(paths, kind, chunk_packets=100), client)
        pd.testing.assert_frame_equal(got, expected(paths, kind))
    assert pkt64.dask.ends(paths) == [pkt64.read(p).end for p in paths]


def test_recovery_gives_reads_segments(client, tmp_path):
    paths = files(tmp_path)
    ddf = pkt64.dask.read_events(paths, chunk_packets=100, recover=True)
    pd.testing.assert_frame_equal(computed(ddf, client), expected(paths, recover=True))
    assert pkt64.dask.ends(paths, recover=True) == [pkt64.read(p, recover=True).end for p in paths]


def test_a_local_cluster_gives_the_same(tmp_path):
    paths = files(tmp_path)[:3]
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as c:
        pd.testing.assert_frame_equal(computed(pkt64.dask.read_events(paths, chunk_packets=64), c), expected(paths))


def test_the_dask_example_gives_the_histograms_of_read(client, tmp_path):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
    try:
        import dask_histogram
    finally:
        sys.path.pop(0)
    paths = files(tmp_path)
    h = dask_histogram.histograms(client, paths, chunk_packets=100)
    runs = [pkt64.read(p) for p in paths]
    ev = np.concatenate([r.events for r in runs])
    for prompt, title in ((True, "tof, prompt"), (False, "tof, not prompt")):
        want = np.bincount(ev["tof"][ev["prompt"] == prompt].astype(np.int64) + 256, minlength=512)
        assert np.array_equal(h[title], want)
    for p, r in zip(paths, runs):
        cnt, et = r.events["pkt_cnt"], r.elapsed_time
        want = [(int(et["ms"][i]), int(((cnt > et["pkt_cnt"][i]) & (cnt < et["pkt_cnt"][i + 1])).sum()))
                for i in range(len(et) - 1)]
        assert h["events per interval"][p] == want


# How a file changes after its graph is built: (the change, the words that
# say how). The file was written an hour before, so that any write gives it
# another modification time.
CHANGES = {
    "replaced": (lambda p: (p.with_suffix(".new").write_bytes(packets(1000, 8, 300)),
                            os.replace(p.with_suffix(".new"), p)), "another file now has its name"),
    "grown": (lambda p: p.open("ab").write(packets(100, 9)), "grown from 8000 to 8800 bytes"),
    "truncated": (lambda p: os.truncate(p, 4000), "truncated from 8000 to 4000 bytes"),
    "written to": (lambda p: p.open("r+b").write(packets(100, 10)), "written to"),
}


@pytest.mark.parametrize("recover", [False, True], ids=["stop", "recover"])
@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_file_changed_since_the_graph_was_built_fails_by_name(client, tmp_path, change, recover):
    path = tmp_path / "run.bin"
    path.write_bytes(packets(1000, 7, 300))  # a packet out of sync at 300: one gap with recovery
    hour_ago = os.stat(path).st_mtime_ns - 3600 * 10**9
    os.utime(path, ns=(hour_ago, hour_ago))
    events = pkt64.dask.read_events(str(path), chunk_packets=100, recover=recover)
    tags = pkt64.dask.read_tags(str(path), "elapsed_time", chunk_packets=100, recover=recover)
    make, how = CHANGES[change]
    make(path)
    for frame in (events, tags):
        with pytest.raises(OSError) as e:
            client.compute(frame).result()
        assert (e.value.errno, e.value.filename) == (errno.ESTALE, str(path))
        assert e.value.strerror == "changed since the graph was built (%s)" % how
    # A graph built again reads the file as it is now.
    again = computed(pkt64.dask.read_events(str(path), chunk_packets=100, recover=recover), client)
    pd.testing.assert_frame_equal(again, expected([str(path)], recover=recover))


def test_a_relative_path_names_the_clients_file_on_every_worker(client, tmp_path, worker_dir, monkeypatch):
    # The workers' directory holds another rel.bin, the test pattern.
    (worker_dir / "rel.bin").write_bytes(pkt64.test_pattern())
    (tmp_path / "rel.bin").write_bytes(packets(100, 11, 60))
    monkeypatch.chdir(tmp_path)
    for recover in (False, True):
        got = computed(pkt64.dask.read_events("rel.bin", chunk_packets=16, recover=recover), client)
        pd.testing.assert_frame_equal(got, expected(["rel.bin"], recover=recover))
        assert pkt64.dask.ends(["rel.bin"], recover=recover) == [pkt64.read("rel.bin", recover=recover).end]
    assert len(got) < 100 < len(pkt64.read(worker_dir / "rel.bin").events)


# name: (call, exception, message), each refused when the graph is built.
REFUSED = {
    "read_events of no paths": (lambda p: pkt64.dask.read_events([]), ValueError, "no paths were given"),
    "read_tags of no paths": (lambda p: pkt64.dask.read_tags((), "elapsed_time"), ValueError, "no paths were given"),
    "ends of no paths": (lambda p: pkt64.dask.ends([]), ValueError, "no paths were given"),
    "chunk_packets=True": (lambda p: pkt64.dask.read_events(p, chunk_packets=True), TypeError,
                           "chunk_packets must be an int, not bool"),
    "chunk_packets=1.5": (lambda p: pkt64.dask.read_events(p, chunk_packets=1.5), TypeError,
                          "chunk_packets must be an int, not float"),
    "chunk_packets=0": (lambda p: pkt64.dask.read_tags(p, "elapsed_time", chunk_packets=0), ValueError,
                        "chunk_packets must be at least 1, not 0"),
    "read_events recover='yes'": (lambda p: pkt64.dask.read_events(p, recover="yes"), TypeError,
                                  "recover must be True or False, not str"),
    "read_tags recover=1": (lambda p: pkt64.dask.read_tags(p, "elapsed_time", recover=1), TypeError,
                            "recover must be True or False, not int"),
    "ends recover='yes'": (lambda p: pkt64.dask.ends(p, recover="yes"), TypeError,
                           "recover must be True or False, not str"),
    "kind='events'": (lambda p: pkt64.dask.read_tags(p, "events"), ValueError,
                      'kind must be "elapsed_time" or "horiz_bed_pos" or "lost_event_tally", not \'events\''),
    "a field unknown": (lambda p: pkt64.dask.read_events(p, fields=("tof", "nope")), ValueError,
                        "no such event field: nope"),
    "index='tof'": (lambda p: pkt64.dask.read_events(p, index="tof"), ValueError,
                    'index must be "pkt_cnt" or "ms", not \'tof\''),
    "read_events ms=5": (lambda p: pkt64.dask.read_events(p, ms=5), TypeError, "ms must be a pair (start, end), not 5"),
    "read_tags ms=(0, 1.5)": (lambda p: pkt64.dask.read_tags(p, "elapsed_time", ms=(0, 1.5)), TypeError,
                              "ms must be an int, not float"),
}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_arguments_are_refused_by_name_when_the_graph_is_built(tmp_path, case):
    path = tmp_path / "x.bin"
    path.write_bytes(pkt64.test_pattern())
    call, error, message = REFUSED[case]
    with pytest.raises(error) as e:
        call(str(path))
    assert type(e.value) is error and str(e.value) == message


# ---------------------------------------------------------------- time


def timed(n, seed, step=37, start=5, bad=None, first_ms=1000):
    """n packets: events with an elapsed-time tag every `step` packets from
    packet `start` on, its ms rising by 1 to 3, and bed positions now and
    then; a packet out of sync at `bad`."""
    rng = np.random.default_rng(seed)
    ev = np.frombuffer(packets(n, seed), dtype=pkt64.encode_events(ax=[0]).dtype).copy()
    ev[:] = pkt64.encode_events(ax=rng.integers(0, 64, n), tof=rng.integers(-256, 256, n),
                                prompt=rng.integers(0, 2, n), ae=rng.integers(0, 256, n))
    at = np.arange(start, n, step)
    ev[at] = pkt64.encode_elapsed_time(first_ms + np.cumsum(rng.integers(1, 4, len(at))))
    hbp = np.arange(start + 11, n, 5 * step)
    ev[hbp] = pkt64.encode_horiz_bed_pos(rng.integers(-5000, 5000, len(hbp)))
    if bad is not None:
        ev["ew1"][bad] |= 0x80000000
    return ev.tobytes()


TIME = ("tof", "ms", "hbp_se")


def indexed(paths, tmp_path, index):
    """The paths, each with a fresh index beside it (`index`) or none."""
    for p in paths:
        if index and os.path.getsize(p):
            pkt64.index(p, checkpoint_packets=64)
    return paths


@pytest.mark.parametrize("index", [False, True], ids=["scanned", "indexed"])
@pytest.mark.parametrize("recover", [False, True], ids=["stop", "recover"])
def test_time_fields_carry_across_chunks_as_read_gives_them(client, tmp_path, recover, index):
    # The random files' ms falls back and forth, the timed ones' tags are
    # sparse: chunks with no tag at all, and tags that open a chunk.
    paths = files(tmp_path)
    for name, data in {"sparse": timed(3000, 12, step=450), "dense": timed(2000, 13, bad=1500)}.items():
        (tmp_path / (name + ".bin")).write_bytes(data)
        paths.append(str(tmp_path / (name + ".bin")))
    indexed(paths, tmp_path, index)
    ddf = pkt64.dask.read_events(paths, chunk_packets=100, fields=TIME, recover=recover)
    # Behind an index the graph has no scan: its starts come from the index.
    scans = [k for k in dict(ddf.__dask_graph__()) if "_scan_" in str(k)]
    assert (len(scans) == 0) == (index and not recover)
    pd.testing.assert_frame_equal(computed(ddf, client), expected(paths, fields=("pkt_cnt",) + TIME, recover=recover))
    # A file starts with no time, whatever the one before it ended with.
    first = expected(paths[-1:], fields=("pkt_cnt",) + TIME, recover=recover).iloc[0]
    assert (first.ms, first.hbp_se) == (-1, -(2**31))


@pytest.mark.parametrize("run", [100, 250, None], ids=["a piece a scan", "two pieces a scan", "a file a scan"])
def test_small_pieces_are_scanned_many_to_a_task(client, tmp_path, monkeypatch, run):
    # The scans are made on the client's graph: a run of pieces to a task,
    # each piece's start still the end of the one before it.
    if run is not None:
        monkeypatch.setattr(pkt64.dask, "_SCAN_PACKETS", run)
    (tmp_path / "dense.bin").write_bytes(timed(1000, 22, step=130, bad=870))
    paths = [str(tmp_path / "dense.bin")] + files(tmp_path)[:3]
    # 10 pieces of 100 packets, the first 9 scanned.
    ddf = pkt64.dask.read_events(paths[0], chunk_packets=100, fields=TIME)
    scans = [k for k in dict(ddf.__dask_graph__()) if "_scan_" in str(k)]
    assert len(scans) == {100: 9, 250: 5, None: 1}[run]
    for recover in (False, True):
        ddf = pkt64.dask.read_events(paths, chunk_packets=100, fields=TIME, recover=recover)
        pd.testing.assert_frame_equal(computed(ddf, client),
                                      expected(paths, fields=("pkt_cnt",) + TIME, recover=recover))


@pytest.mark.parametrize("index", [False, True], ids=["scanned", "indexed"])
def test_an_ms_window_gives_reads_window(client, tmp_path, index):
    paths = indexed(files(tmp_path)[:3] + [files(tmp_path)[-1]], tmp_path, index)
    (tmp_path / "sparse.bin").write_bytes(timed(3000, 14, step=450))
    paths.append(str(tmp_path / "sparse.bin"))
    for window, recover in (((100, 300), False), ((1003, 1006), False), ((-5, 2), False), ((5, 5), False),
                            ((100, 300), True), ((1003, 1006), True)):
        got = computed(pkt64.dask.read_events(paths, chunk_packets=100, fields=("tof",), ms=window, recover=recover),
                       client)
        pd.testing.assert_frame_equal(got, expected(paths, fields=("pkt_cnt", "tof"), ms=window, recover=recover))
        for kind in ("elapsed_time", "horiz_bed_pos", "lost_event_tally"):
            got = computed(pkt64.dask.read_tags(paths, kind, chunk_packets=100, ms=window, recover=recover), client)
            pd.testing.assert_frame_equal(got, expected(paths, kind, ms=window, recover=recover))


def by_ms(paths, **kw):
    f = expected(paths, fields=("pkt_cnt", "tof", "ms"), **kw)
    return f.set_index("ms")[["pkt_cnt", "tof", "file"]]


@pytest.mark.parametrize("index", [False, True], ids=["scanned", "indexed"])
def test_indexed_by_ms_with_divisions_loc_reads_only_its_partitions(client, tmp_path, index):
    path = tmp_path / "run.bin"
    path.write_bytes(timed(5000, 15, step=90, start=3, bad=4500))
    (tmp_path / "later.bin").write_bytes(timed(300, 16, start=0, first_ms=50_000))
    paths = indexed([str(path)], tmp_path, index)
    indexed([str(tmp_path / "later.bin")], tmp_path, index)
    ddf = pkt64.dask.read_events(paths, chunk_packets=64 if index else 100, fields=("tof",), index="ms")
    assert ddf.known_divisions and list(ddf.divisions) == sorted(ddf.divisions)
    assert ddf.npartitions > 20
    want = by_ms(paths)
    got = client.compute(ddf).result()
    got["file"] = got["file"].astype(str)
    pd.testing.assert_frame_equal(got, want)
    t0, t1 = want.index[1000], want.index[1300]
    part = ddf.loc[t0:t1]
    assert part.npartitions <= 300 // 40 + 2
    loc = client.compute(part).result()
    assert loc.pkt_cnt.tolist() == want.loc[t0:t1].pkt_cnt.tolist()
    # A window and the index at once.
    got = client.compute(pkt64.dask.read_events(paths, fields=("tof",), index="ms", ms=(t0, t1))).result()
    assert got.pkt_cnt.tolist() == want.loc[t0:t1 - 1].pkt_cnt.tolist()
    # Files whose ms follow each other make one frame.
    two = pkt64.dask.read_events(paths + [str(tmp_path / "later.bin")], fields=("tof",), index="ms")
    assert two.known_divisions and len(two.compute()) == len(want) + len(by_ms([str(tmp_path / "later.bin")]))


def test_an_ms_that_falls_back_is_not_indexed(client, tmp_path):
    back = tmp_path / "back.bin"
    back.write_bytes(timed(1000, 17) + pkt64.encode_elapsed_time([3]).tobytes() + timed(199, 18))
    with pytest.raises(ValueError, match="back.bin: the ms falls back between pkt_cnt 901 and 1100: its events "
                                         "cannot be indexed by ms"):
        pkt64.dask.read_events(str(back), chunk_packets=100, index="ms")
    # Behind an index the fall may lie inside a checkpoint: found when read.
    pkt64.index(str(back))
    ddf = pkt64.dask.read_events(str(back), chunk_packets=100, index="ms")
    with pytest.raises(ValueError, match="back.bin: the ms falls back between pkt_cnt 1000 and 1002"):
        client.compute(ddf).result()
    one = tmp_path / "one.bin"
    one.write_bytes(timed(500, 19))
    with pytest.raises(ValueError, match="one.bin: its ms does not begin after those of .*one.bin end"):
        pkt64.dask.read_events([str(one), str(one)], index="ms")


def test_chunks_are_of_about_equal_size(client, tmp_path):
    path = tmp_path / "run.bin"
    path.write_bytes(packets(1000, 20) + b"\x01\x02")
    assert pkt64.dask.read_events(str(path), chunk_packets=300).divisions == (1, 251, 501, 751, 1000)
    # No size given: a multiple of the client's two workers, but no chunk
    # of fewer than 65536 packets.
    assert pkt64.dask.read_events(str(path)).divisions == (1, 1000)
    big = tmp_path / "big.bin"
    big.write_bytes(packets(140_000, 21))
    with client.as_current():
        assert pkt64.dask.read_events(str(big)).divisions == (1, 70_001, 140_000)
    pkt64.index(str(path), checkpoint_packets=64)
    assert pkt64.dask.read_events(str(path), chunk_packets=300).divisions == (1, 257, 513, 769, 1000)
