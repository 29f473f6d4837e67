"""Many threads, chosen fields and recovery: every way of reading gives the
result of one stream read from the start."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from conftest import FIXTURES, fixture_bytes, golden_words

import pkt64

FIXTURE_NAMES = sorted(p.stem for p in FIXTURES.glob("*.hex"))


def random_packets(n, seed, bad=None):
    """n in-sync packets, mostly events, some tags of each kind; the packet
    at index `bad` made out of sync (ew1 bit 31 set)."""
    rng = np.random.default_rng(seed)
    ev = pkt64.encode_events(
        ax=rng.integers(0, 64, n), bx=rng.integers(0, 64, n), xe=rng.integers(0, 256, n),
        ay=rng.integers(0, 128, n), by=rng.integers(0, 128, n), ae=rng.integers(0, 256, n),
        be=rng.integers(0, 256, n), tof=rng.integers(-256, 256, n), prompt=rng.integers(0, 2, n))
    tags = np.concatenate([pkt64.encode_elapsed_time(np.arange(n)), pkt64.encode_horiz_bed_pos(-np.arange(n)),
                           pkt64.encode_lost_event_tally(np.arange(n) * 3)])
    pick = rng.random(n) < 0.05
    ev[pick] = tags[rng.integers(0, len(tags), pick.sum())]
    if bad is not None:
        ev["ew1"][bad] |= 0x80000000
    return ev


def assert_same(a, b):
    for name in ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally"):
        x, y = getattr(a, name), getattr(b, name)
        assert x.dtype == y.dtype, name
        assert x.tobytes() == y.tobytes(), name
    assert a.unrecognised == b.unrecognised
    assert a.end == b.end
    assert a.gaps == b.gaps


def stream_read(path, **kw):
    """The file read as a stream, through a pipe."""
    r, w = os.pipe()
    feeder = subprocess.Popen(["cat", str(path)], stdout=w)
    os.close(w)
    try:
        return pkt64.read("/dev/fd/%d" % r, **kw)
    finally:
        os.close(r)
        feeder.wait()


CASES = [(name, fixture_bytes(name)) for name in FIXTURE_NAMES] + [
    ("bad at %d" % bad, random_packets(50000, bad, bad).tobytes() + b"xy") for bad in (0, 1, 4095, 4096, 30000, 49999)
] + [("whole", random_packets(50000, 1).tobytes())]


@pytest.mark.parametrize("name,data", CASES, ids=[c[0] for c in CASES])
def test_every_thread_count_gives_the_streams_result(tmp_path, name, data):
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    want = stream_read(path)
    for threads in (1, 2, 3, 8, None):
        assert_same(pkt64.read(path, threads=threads), want)
        assert_same(pkt64.decode(data, threads=threads), want)


def test_fields_keep_only_the_named_fields_with_the_same_values(tmp_path):
    path = tmp_path / "in.bin"
    path.write_bytes(random_packets(20000, 5).tobytes())
    full = pkt64.read(path)
    for fields in (("pkt_cnt", "tof", "prompt"), ("tof",), ("prompt", "ax")):
        part = pkt64.read(path, fields=fields, threads=4)
        assert part.events.dtype.names == fields
        assert part.events.dtype.itemsize == sum(pkt64.EVENT_DTYPE.fields[f][0].itemsize for f in fields)
        for f in fields:
            assert np.array_equal(part.events[f], full.events[f])
        assert np.array_equal(part.elapsed_time, full.elapsed_time)
        batches = list(pkt64.iter_read(path, 7000, fields=fields))
        assert np.concatenate([b.events for b in batches]).tobytes() == part.events.tobytes()
    with pytest.raises(ValueError, match="no such event field: nope"):
        pkt64.read(path, fields=("tof", "nope"))
    with pytest.raises(ValueError):
        pkt64.read(path, threads=0)


def damaged_pattern():
    """The test pattern with ew1's sync bit set in packets 100 and 900 (file
    order from 0): two gaps of one packet each."""
    data = bytearray(pkt64.test_pattern())
    for k in (100, 900):
        data[8 * k + 3] |= 0x80
    return bytes(data)


def test_recovery_reads_on_after_each_gap_and_numbers_across_them(tmp_path):
    path = tmp_path / "damaged.bin"
    path.write_bytes(damaged_pattern())
    plain = pkt64.read(path)
    assert plain.end.kind == "out_of_sync" and plain.end.count == 100 and plain.gaps == []
    run = pkt64.read(path, recover=True)
    assert [(g.offset, g.length, g.count, g.resynced, g.packets) for g in run.gaps] == [
        (800, 8, 100, True, 1), (7200, 8, 899, True, 1)]
    assert run.end == pkt64.End("end_of_input", 1427, 0)
    words = golden_words()
    kept = [w for i, w in enumerate(words) if i not in (100, 900)]
    # Every packet but the two damaged ones, counted 1..1427 without a hole.
    assert len(run.events) + 3 * len(run.elapsed_time) == len(kept)
    assert np.array_equal(np.sort(np.concatenate([run.events["pkt_cnt"], run.elapsed_time["pkt_cnt"],
                                                  run.horiz_bed_pos["pkt_cnt"],
                                                  run.lost_event_tally["pkt_cnt"]])), np.arange(1, 1428))
    for threads in (1, 4):
        assert_same(pkt64.read(path, recover=True, threads=threads), run)
        assert_same(pkt64.decode(damaged_pattern(), recover=True, threads=threads), run)
    batches = list(pkt64.iter_read(path, 500, recover=True))
    assert [b.end for b in batches[:-1]] == [None] * (len(batches) - 1)
    assert batches[-1].end == run.end and batches[-1].gaps == run.gaps
    assert np.concatenate([b.events for b in batches]).tobytes() == run.events.tobytes()
    with pytest.raises(pkt64.SyncError):
        pkt64.read(path, recover=True, strict=True)


def test_recovery_needs_a_regular_file(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="regular file"):
        pkt64.read(fifo, recover=True)
    with pytest.raises(ValueError, match="regular file"):
        pkt64.iter_read(fifo, recover=True)
    with pytest.raises(FileNotFoundError):
        pkt64.read(tmp_path / "missing", recover=True)


def test_end_shows_its_words_as_the_dump_does():
    end = pkt64.decode(fixture_bytes("words_swapped")).end
    assert end.kind == "out_of_sync" and end.words == (0xC0000000, 0x10000)
    assert "words=(0xc0000000, 0x10000)" in repr(end)


@pytest.mark.parametrize("name,data", CASES, ids=[c[0] for c in CASES])
def test_columns_hold_the_records_values(tmp_path, name, data):
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    rec = pkt64.read(path)
    for cols in (pkt64.read_columns(path, threads=3), pkt64.decode(data, layout="columns")):
        for kind in ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally"):
            records, columns = getattr(rec, kind), getattr(cols, kind)
            assert list(columns) == list(records.dtype.names)
            for f, a in columns.items():
                assert a.dtype == records.dtype.fields[f][0] and a.flags.c_contiguous and a.flags.aligned
                assert np.array_equal(a, records[f])
        assert (cols.unrecognised, cols.end, cols.gaps) == (rec.unrecognised, rec.end, rec.gaps)


def test_frames_are_built_on_the_columns_without_a_copy(tmp_path):
    pd = pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
    path = tmp_path / "in.bin"
    path.write_bytes(random_packets(30000, 9).tobytes())
    cols = pkt64.read_columns(path, fields=("pkt_cnt", "tof", "prompt", "ae"))
    frames = cols.to_pandas()
    rec = pkt64.read(path)
    for kind in ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally"):
        frame, columns = getattr(frames, kind), getattr(cols, kind)
        assert list(frame.columns) == list(columns)
        for f, a in columns.items():
            assert frame[f].dtype == a.dtype
            assert np.shares_memory(frame[f].to_numpy(), a), (kind, f)
    pd.testing.assert_frame_equal(frames.events, pd.DataFrame(rec.events)[["pkt_cnt", "tof", "prompt", "ae"]])
    pd.testing.assert_frame_equal(pkt64.read_frames(path).lost_event_tally, pd.DataFrame(rec.lost_event_tally))
    # No event field: a row for every event still, as read(fields=()) has a record for each.
    bare = pkt64.read_frames(path, fields=())
    assert list(bare.events.columns) == []
    assert len(bare.events) == len(rec.events) == len(pkt64.read(path, fields=()).events) > 0
    # The count itself, whichever the fields and the input.
    data = path.read_bytes()
    for fields in ((), ("tof",)):
        for c in (pkt64.read_columns(path, fields=fields), pkt64.read_columns(path, fields=fields, threads=1),
                  pkt64.decode(data, layout="columns", fields=fields)):
            assert c.events_count == len(rec.events)


# (on_sync_error, strict, recover): what each spelling means, None for a
# ValueError: the old flags must agree with another on_sync_error than "stop".
SPELLINGS = [
    ("stop", False, False, "stop"), ("raise", False, False, "raise"), ("recover", False, False, "recover"),
    ("stop", True, False, "raise"), ("stop", False, True, "recover"), ("stop", True, True, "raise"),
    ("raise", True, False, "raise"), ("recover", False, True, "recover"), ("raise", True, True, "raise"),
    ("recover", True, False, None), ("raise", False, True, None), ("recover", True, True, None),
]


@pytest.mark.parametrize("on,strict,recover,means", SPELLINGS,
                         ids=["%s strict=%s recover=%s" % c[:3] for c in SPELLINGS])
def test_every_reader_takes_one_vocabulary(tmp_path, on, strict, recover, means):
    path = tmp_path / "damaged.bin"
    path.write_bytes(damaged_pattern())
    readers = {
        "read": lambda **kw: pkt64.read(path, **kw),
        "read columns": lambda **kw: pkt64.read(path, layout="columns", **kw),
        "read_columns": lambda **kw: pkt64.read_columns(path, **kw),
        "iter_read": lambda **kw: list(pkt64.iter_read(path, 500, **kw))[-1],
        "iter_read columns": lambda **kw: list(pkt64.iter_read(path, 500, layout="columns", **kw))[-1],
        "decode": lambda **kw: pkt64.decode(damaged_pattern(), **kw),
        "decode columns": lambda **kw: pkt64.decode(damaged_pattern(), layout="columns", **kw),
    }
    # (kind, pkt_cnt, offset) of the end: stopped at packet 100 (byte 800),
    # or read to the end with packets 100 and 900 skipped.
    want = {"stop": ("out_of_sync", 100, 800), "recover": ("end_of_input", 1427, None)}
    for name, call in readers.items():
        if means is None:
            with pytest.raises(ValueError, match="disagree"):
                call(on_sync_error=on, strict=strict, recover=recover)
        elif means == "raise":
            with pytest.raises(pkt64.SyncError) as e:
                call(on_sync_error=on, strict=strict, recover=recover)
            assert (e.value.pkt_cnt, e.value.offset) == (100, 800), name
        else:
            end = call(on_sync_error=on, strict=strict, recover=recover).end
            assert (end.kind, end.pkt_cnt, end.offset) == want[means], name


def joined(batches):
    """The Columns of a list of iter_read's batches, joined into one."""
    def kind(k):
        return {f: np.concatenate([getattr(b, k)[f] for b in batches]) for f in getattr(batches[0], k)}

    last = batches[-1]
    return pkt64.Columns(kind("events"), kind("elapsed_time"), kind("horiz_bed_pos"), kind("lost_event_tally"),
                         sum(b.unrecognised for b in batches), last.end, last.gaps,
                         sum(b.events_count for b in batches))


def assert_same_columns(got, want):
    for kind in ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally"):
        a, b = getattr(got, kind), getattr(want, kind)
        assert list(a) == list(b) and all(a[f].dtype == b[f].dtype and np.array_equal(a[f], b[f]) for f in a), kind
    assert (got.unrecognised, got.end, got.gaps, got.events_count) == (want.unrecognised, want.end, want.gaps,
                                                                        want.events_count)


def test_columns_come_from_every_reader_that_can_give_them(tmp_path):
    path = tmp_path / "in.bin"
    # Out of sync at packet 15000, a fragment after the last packet.
    data = random_packets(20000, 3, 15000).tobytes() + b"xyz"
    path.write_bytes(data)
    fields = ("pkt_cnt", "tof")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)

    def from_fifo(call):
        feed = subprocess.Popen(["sh", "-c", 'exec cat "$0" >"$1"', str(path), str(fifo)])
        try:
            return call(fifo)
        finally:
            feed.kill()
            feed.wait()

    for on in ("stop", "recover"):
        want = pkt64.read_columns(path, fields=fields, on_sync_error=on)
        got = {
            "read": pkt64.read(path, layout="columns", fields=fields, on_sync_error=on),
            "decode": pkt64.decode(data, layout="columns", fields=fields, on_sync_error=on),
            "iter_read": joined(list(pkt64.iter_read(path, 3000, layout="columns", fields=fields,
                                                     on_sync_error=on))),
            "iter_read, one batch": joined(list(pkt64.iter_read(path, 1 << 40, layout="columns", fields=fields,
                                                                on_sync_error=on))),
        }
        if on == "stop":  # a stream cannot recover
            got["read, a FIFO"] = from_fifo(lambda p: pkt64.read_columns(p, fields=fields))
            got["iter_read, a FIFO"] = from_fifo(
                lambda p: joined(list(pkt64.iter_read(p, 3000, layout="columns", fields=fields))))
        for name, cols in got.items():
            assert_same_columns(cols, want)
    # With no event field the events are still counted, batch by batch.
    stop = pkt64.read_columns(path, fields=())
    for batches in (list(pkt64.iter_read(path, 3000, layout="columns", fields=())),
                    from_fifo(lambda p: list(pkt64.iter_read(p, 3000, layout="columns", fields=())))):
        assert [b.events for b in batches] == [{}] * len(batches)
        assert sum(b.events_count for b in batches) == stop.events_count > 0
        for b in batches[:-1]:
            tags = sum(len(getattr(b, k)["pkt_cnt"]) for k in ("elapsed_time", "horiz_bed_pos", "lost_event_tally"))
            assert b.events_count + tags + b.unrecognised == 3000
    with pytest.raises(ValueError, match="on_sync_error"):
        pkt64.read(path, on_sync_error="ignore")
