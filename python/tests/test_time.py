"""Each event's time and bed position, windows by time and by packet, and the
index beside a file: against models built from the tags of a full read (the
last elapsed-time tag before a packet gives its ms), on every way of reading,
at several thread counts, with and without recovery."""

import os
import warnings

import numpy as np
import pytest

import pkt64


def packets_with_time(n, seed, falls_back=False, bad=None):
    """Events among elapsed-time, bed-position and lost-event tags; the ms
    rise, or fall back once half-way; the packet at `bad` out of sync."""
    rng = np.random.default_rng(seed)
    p = pkt64.encode_events(ax=rng.integers(0, 64, n), tof=rng.integers(-256, 256, n))
    at = np.sort(rng.choice(np.arange(5, n), n // 40, replace=False))
    ms = np.arange(len(at)) * 10
    if falls_back:
        ms[len(ms) // 2:] -= ms[len(ms) // 2] - 5
    p[at] = pkt64.encode_elapsed_time(ms)
    hb = rng.choice(np.setdiff1d(np.arange(n), at), n // 200, replace=False)
    p[hb] = pkt64.encode_horiz_bed_pos(rng.integers(-500, 500, len(hb)))
    if bad is not None:
        p["ew1"][bad] |= 0x80000000
    return p


def model_time(res):
    """Each event's (ms, hbp_se) from the tag arrays: the last tag before it."""
    cnt = res.events["pkt_cnt"]
    et, hb = res.elapsed_time, res.horiz_bed_pos
    i = np.searchsorted(et["pkt_cnt"], cnt) - 1
    j = np.searchsorted(hb["pkt_cnt"], cnt) - 1
    ms = np.where(i >= 0, et["ms"][np.maximum(i, 0)].astype(np.int64), pkt64.NO_MS)
    hbp = np.where(j >= 0, hb["hbp_se"][np.maximum(j, 0)].astype(np.int64), pkt64.NO_HBP)
    return ms, hbp


FIELDS = ("pkt_cnt", "tof", "ms", "hbp_se")
CASES = [("rising", dict(n=60_000, seed=1)), ("falling back", dict(n=60_000, seed=2, falls_back=True)),
         ("a gap recovered", dict(n=60_000, seed=3, bad=31_000))]


@pytest.fixture(params=CASES, ids=[c[0] for c in CASES])
def case(request, tmp_path):
    name, kw = request.param
    path = tmp_path / "t.bin"
    pkt64.write(path, packets_with_time(**kw))
    return path, "recover" if "bad" in kw else "stop"


@pytest.mark.parametrize("threads", [1, 2, 8])
def test_every_event_has_the_time_and_bed_position_of_the_tags_before_it(case, threads):
    path, on = case
    full = pkt64.read(path, threads=threads, on_sync_error=on)
    want_ms, want_hbp = model_time(full)
    data = path.read_bytes()
    ways = {
        "read": pkt64.read(path, threads=threads, fields=FIELDS, on_sync_error=on).events,
        "read, every field": pkt64.read(path, threads=threads, fields=pkt64.EVENT_FIELDS + pkt64.TIME_FIELDS,
                                        on_sync_error=on).events,
        "read_columns": pkt64.read_columns(path, threads=threads, fields=FIELDS, on_sync_error=on).events,
        "decode": pkt64.decode(data, threads=threads, fields=FIELDS, on_sync_error=on).events,
        "iter_read": np.concatenate([b.events for b in pkt64.iter_read(path, 7_777, threads=threads, fields=FIELDS,
                                                                       on_sync_error=on)]),
    }
    for way, ev in ways.items():
        np.testing.assert_array_equal(ev["pkt_cnt"], full.events["pkt_cnt"], err_msg=way)
        np.testing.assert_array_equal(ev["ms"], want_ms, err_msg=way)
        np.testing.assert_array_equal(ev["hbp_se"], want_hbp, err_msg=way)


WINDOWS = [(-10, 0), (0, 1), (0, 50), (100, 900), (5, 15), (4000, 4100), (10**6, 10**7), (50, 50)]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("layout", ["records", "columns"])
def test_a_window_by_time_holds_the_packets_whose_time_lies_in_it(case, threads, layout):
    path, on = case
    full = pkt64.read(path, threads=threads, fields=FIELDS, on_sync_error=on)
    et = full.elapsed_time
    for t0, t1 in WINDOWS:
        w = pkt64.read(path, threads=threads, fields=FIELDS, on_sync_error=on, layout=layout, ms=(t0, t1))
        keep = (full.events["ms"] >= t0) & (full.events["ms"] < t1) & (full.events["ms"] != pkt64.NO_MS)
        for f in FIELDS:
            np.testing.assert_array_equal(np.asarray(w.events[f]), full.events[f][keep], err_msg="%s %s" % (t0, f))
        np.testing.assert_array_equal(np.asarray(w.elapsed_time["pkt_cnt"]),
                                      et["pkt_cnt"][(et["ms"] >= t0) & (et["ms"] < t1)])
        if layout == "records":
            # Every field of an event, as a whole read lays its records out.
            w = pkt64.read(path, threads=threads, on_sync_error=on, ms=(t0, t1))
            whole = pkt64.read(path, threads=threads, on_sync_error=on)
            np.testing.assert_array_equal(w.events, whole.events[keep])
            np.testing.assert_array_equal(w.elapsed_time, whole.elapsed_time[(et["ms"] >= t0) & (et["ms"] < t1)])
            assert w.events.dtype == whole.events.dtype


def test_a_window_by_packet_holds_the_packets_numbered_in_it(case):
    path, on = case
    full = pkt64.read(path, fields=FIELDS, on_sync_error=on)
    for first, last in [(1, 2), (100, 9_000), (9_000, 40_000), (59_990, 10**9), (0, 0)]:
        for layout in ("records", "columns"):
            w = pkt64.read(path, fields=FIELDS, on_sync_error=on, layout=layout, packets=(first, last), threads=4)
            c = full.events["pkt_cnt"]
            np.testing.assert_array_equal(np.asarray(w.events["ms"]), full.events["ms"][(c >= first) & (c < last)])


def test_a_fresh_index_changes_no_result_and_a_stale_or_damaged_one_is_named_and_left(case):
    path, on = case
    want = pkt64.read(path, threads=4, fields=FIELDS, on_sync_error=on)
    want_w = pkt64.read(path, threads=4, fields=FIELDS, on_sync_error=on, ms=(100, 900))
    assert pkt64.index(path, checkpoint_packets=1024) == str(path) + ".pkt64i"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = pkt64.read(path, threads=4, fields=FIELDS, on_sync_error=on)
        got_w = pkt64.read(path, threads=4, fields=FIELDS, on_sync_error=on, ms=(100, 900))
    for a, b in ((want, got), (want_w, got_w)):
        np.testing.assert_array_equal(a.events, b.events)
        np.testing.assert_array_equal(a.elapsed_time, b.elapsed_time)
        assert a.end == b.end and a.gaps == b.gaps
    index = str(path) + ".pkt64i"
    for spoil in ("damaged", "stale"):
        if spoil == "damaged":
            b = bytearray(open(index, "rb").read())
            b[200] ^= 1
            open(index, "wb").write(bytes(b))
        else:
            pkt64.index(path)
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
        with pytest.warns(UserWarning, match=r"the index .*\.pkt64i .*reading the file instead"):
            again = pkt64.read(path, threads=4, fields=FIELDS, on_sync_error=on)
        np.testing.assert_array_equal(again.events, want.events)


def test_windows_refuse_what_is_no_window(tmp_path):
    path = tmp_path / "p.bin"
    pkt64.write(path, np.frombuffer(pkt64.test_pattern(), pkt64.PACKET_DTYPE))
    with pytest.raises(ValueError, match="give one of them"):
        pkt64.read(path, ms=(0, 1), packets=(1, 2))
    with pytest.raises(TypeError, match="ms must be a pair"):
        pkt64.read(path, ms=5)
    with pytest.raises(TypeError, match="ms must be an int"):
        pkt64.read(path, ms=(0.5, 2))
    with pytest.raises(ValueError, match="power of two"):
        pkt64.index(path, checkpoint_packets=1000)
