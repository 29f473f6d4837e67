"""pkt64.dask on a real cluster: a scheduler and two worker processes on
127.0.0.1, started here and stopped by their PIDs. Every frame must equal,
row for row, the frames of pkt64.read."""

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
def client(tmp_path_factory):
    """A distributed.Client of a scheduler and two single-threaded workers,
    each its own process started from the command line."""
    tmp = tmp_path_factory.mktemp("cluster")
    info = tmp / "scheduler.json"
    env = dict(os.environ, DASK_DISTRIBUTED__WORKER__DAEMON="False")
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
                                          stdout=log, stderr=log, env=env))
        c = distributed.Client(scheduler_file=str(info), timeout=60)
        c.wait_for_workers(2, timeout=60)
        assert c.scheduler_info()["address"].startswith("tcp://127.0.0.1:")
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
