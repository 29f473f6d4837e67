"""out=: read and decode into the caller's arrays, reused call after call."""

import os

import numpy as np
import pytest

import pkt64

KINDS = ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally")
DTYPES = (pkt64.EVENT_DTYPE, pkt64.ELAPSED_TIME_DTYPE, pkt64.HORIZ_BED_POS_DTYPE, pkt64.LOST_EVENT_TALLY_DTYPE)


def roomy(result, more, fill):
    """A Result of arrays `more` longer than result's, filled with byte `fill`."""
    arrays = []
    for a, dt in zip(result[:4], DTYPES):
        x = np.empty(len(a) + more, dt)
        x.view(np.uint8)[:] = fill
        arrays.append(x)
    return pkt64.Result(*arrays, 0, None, [])


def same(a, b):
    return all(np.array_equal(x, y) and x.dtype == y.dtype for x, y in zip(a[:4], b[:4])) and a[4:] == b[4:]


@pytest.mark.parametrize("threads", [1, 3])
def test_records_go_into_out_and_are_views_of_it(pattern_file, threads):
    fresh = pkt64.read(pattern_file)
    data = open(pattern_file, "rb").read()
    for call in (lambda out: pkt64.read(pattern_file, threads=threads, out=out),
                 lambda out: pkt64.decode(data, threads=threads, out=out)):
        out = roomy(fresh, 5, 0xA5)
        for _ in range(2):  # reused: the second call overwrites the first
            got = call(out)
            assert same(got, fresh)
            for g, o in zip(got[:4], out[:4]):
                assert np.shares_memory(g, o) and len(o) == len(g) + 5
                assert (o[len(g):].view(np.uint8) == 0xA5).all()  # past the result: untouched
        # A result reused as it is: exactly the room it needs.
        assert same(call(fresh), pkt64.read(pattern_file))


@pytest.mark.parametrize("threads", [1, 3])
def test_columns_go_into_out(pattern_file, threads):
    fresh = pkt64.read(pattern_file, layout="columns", fields=("tof", "prompt"))
    out = pkt64.read(pattern_file, layout="columns")  # every field: those asked for are used
    data = open(pattern_file, "rb").read()
    for got in (pkt64.read(pattern_file, layout="columns", fields=("tof", "prompt"), threads=threads, out=out),
                pkt64.decode(data, layout="columns", fields=("tof", "prompt"), threads=threads, out=out)):
        assert set(got.events) == {"tof", "prompt"} and got.events_count == 1399
        for kind in KINDS:
            for name, a in getattr(got, kind).items():
                assert np.array_equal(a, getattr(fresh, kind)[name]) and a.dtype == getattr(fresh, kind)[name].dtype
                assert np.shares_memory(a, getattr(out, kind)[name])


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kind", range(4))
def test_out_too_short_names_the_size_needed_and_writes_nothing_past_it(pattern_file, threads, kind):
    fresh = pkt64.read(pattern_file)
    need = len(fresh[kind])
    base = roomy(fresh, 8, 0x5A)
    short = list(base[:4])
    short[kind] = base[kind][:need - 1]
    with pytest.raises(ValueError, match=r"out\.%s has room for %d; this input needs %d" % (KINDS[kind], need - 1,
                                                                                          need)):
        pkt64.read(pattern_file, threads=threads, out=pkt64.Result(*short, 0, None, []))
    assert (base[kind][need - 1:].view(np.uint8) == 0x5A).all()


def test_out_that_does_not_fit_the_call_is_refused(pattern_file, tmp_path):
    fresh = pkt64.read(pattern_file)
    cols = pkt64.read(pattern_file, layout="columns")
    ro = fresh.events.copy()
    ro.flags.writeable = False
    cases = [
        (TypeError, "must be a Columns", dict(layout="columns", out=fresh)),
        (TypeError, "must be a Result", dict(out=cols)),
        (TypeError, r"out\.events must be of dtype", dict(fields=("tof",), out=fresh)),
        (TypeError, r"out\.elapsed_time must be a numpy array", dict(out=fresh._replace(elapsed_time=[1, 2]))),
        (ValueError, r"out\.events is read-only", dict(out=fresh._replace(events=ro))),
        (ValueError, r"out\.events must be a 1-D contiguous", dict(out=fresh._replace(events=np.repeat(fresh.events,
                                                                                                        2)[::2]))),
        (ValueError, r"out\.events\['ms'\] is missing", dict(layout="columns", fields=("ms",), out=cols)),
        (ValueError, "whole inputs", dict(out=fresh, packets=(1, 5))),
    ]
    for error, match, kw in cases:
        with pytest.raises(error, match=match):
            pkt64.read(pattern_file, **kw)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="regular file"):
        pkt64.read(fifo, out=fresh)  # refused before the FIFO is opened: no writer needed
