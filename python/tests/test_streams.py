"""Streams: compressed inputs refused, binary file objects read as streams,
iter_read's max_wait."""

import bz2
import gzip
import io
import lzma
import os
import socket
import subprocess
import threading

import numpy as np
import pytest

import pkt64

from conftest import fixture_bytes

# A compressed file starts with its compressor's magic and falls out of sync
# at once. zstd and lz4 have no module in Python's library: their magic,
# then bytes no packet file starts with.
JUNK = bytes(range(0x80, 0x100)) * 2
COMPRESSED = {
    "gzip": gzip.compress,
    "xz": lzma.compress,
    "bzip2": bz2.compress,
    "zstd": lambda data: bytes.fromhex("28b52ffd") + JUNK,
    "lz4": lambda data: bytes.fromhex("04224d18") + JUNK,
}


def same(a, b):
    """Two Results (or Columns) hold the same packets and end alike."""
    assert type(a) is type(b)
    for kind in ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally"):
        x, y = getattr(a, kind), getattr(b, kind)
        if isinstance(x, dict):
            assert x.keys() == y.keys() and all(np.array_equal(x[k], y[k]) for k in x)
        else:
            assert np.array_equal(x, y)
    assert (a.unrecognised, a.end) == (b.unrecognised, b.end)


def concatenated(batches, layout="records"):
    """The batches of iter_read as one Result (or Columns)."""
    if layout == "columns":
        kinds = [{k: np.concatenate([getattr(b, kind)[k] for b in batches]) for k in getattr(batches[0], kind)}
                 for kind in ("events", "elapsed_time", "horiz_bed_pos", "lost_event_tally")]
        return pkt64.Columns(*kinds, sum(b.unrecognised for b in batches), batches[-1].end, [],
                             sum(b.events_count for b in batches))
    return pkt64.Result(*(np.concatenate([getattr(b, f) for b in batches]) for f in pkt64.Result._fields[:4]),
                        sum(b.unrecognised for b in batches), batches[-1].end)


def counted(batch):
    """The pkt_cnt of every packet of a batch, in order."""
    kinds = (batch.events, batch.elapsed_time, batch.horiz_bed_pos, batch.lost_event_tally)
    return sorted(int(c) for k in kinds for c in k["pkt_cnt"])


@pytest.fixture
def feeder():
    """feeder(data, chunks=None) -> a FIFO's path, written by a thread:
    the chunks in turn, each after its event (if any) is set."""
    made = []

    def make(path, steps):
        os.mkfifo(path)

        def write():
            with open(path, "wb", buffering=0) as w:
                for data, event in steps:
                    if event is not None:
                        event.wait(30)
                    w.write(data)

        t = threading.Thread(target=write, daemon=True)
        t.start()
        made.append(t)
        return path

    yield make
    for t in made:
        t.join(timeout=30)


# ---------------------------------------------------------------- compressed inputs


@pytest.mark.parametrize("fmt", sorted(COMPRESSED))
def test_compressed_files_are_refused_by_every_reader(fmt, tmp_path, pattern_file, feeder):
    data = COMPRESSED[fmt](pattern_file.read_bytes())
    path = tmp_path / ("run.bin." + fmt)
    path.write_bytes(data)
    calls = [
        lambda: pkt64.read(path),
        lambda: pkt64.read(path, threads=1),
        lambda: pkt64.read(path, on_sync_error="recover"),
        lambda: pkt64.read(path, ms=(0, 10)),
        lambda: pkt64.read_columns(path),
        lambda: pkt64.iter_read(path),
        lambda: pkt64.iter_read(path, on_sync_error="recover"),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^'%s' is compressed by %s, not a packet file; " % (path, fmt)):
            call()
    with pytest.raises(ValueError, match="^the data are compressed by %s, not packets; " % fmt):
        pkt64.decode(data)
    # Streams are refused once their first packets are read: a pipe, a file
    # object.
    fifo = feeder(tmp_path / "fifo", [(data, None)])
    with pytest.raises(ValueError, match="^'%s' is compressed by %s, not a packet stream; " % (fifo, fmt)):
        pkt64.read(fifo)
    for call in (pkt64.read, lambda f: next(pkt64.iter_read(f)), lambda f: next(pkt64.iter_read(f, 1))):
        with open(path, "rb") as f, pytest.raises(ValueError, match="compressed by %s, not a packet stream" % fmt):
            call(f)  # no batch first, in batches of 1 too: lz4's first packet is in sync

    # Asked to, each reads it as packets: out of sync within its first 16
    # (lz4's magic and what follows happen to be a packet in sync), and
    # recovery goes on as in any damaged file.
    ends = [pkt64.read(path, allow_compressed=True).end, pkt64.decode(data, allow_compressed=True).end,
            *(b.end for b in pkt64.iter_read(path, allow_compressed=True))]
    assert len(ends) == 3 and ends[0] == ends[1] == ends[2]
    assert ends[0].kind == "out_of_sync" and ends[0].pkt_cnt < 16
    assert pkt64.read(path, on_sync_error="recover", allow_compressed=True).gaps[0].offset == ends[0].offset


def test_the_refusal_says_how_to_read_the_file(tmp_path):
    gz, zst = tmp_path / "run.bin.gz", tmp_path / "run.bin.zst"
    gz.write_bytes(gzip.compress(b"x"))
    zst.write_bytes(COMPRESSED["zstd"](b""))
    with pytest.raises(ValueError) as e:
        pkt64.read(gz)
    assert str(e.value) == ("'%s' is compressed by gzip, not a packet file; read it through a decompressing file "
                            "object, as pkt64.read(gzip.open('%s', \"rb\")), or as packets with "
                            "allow_compressed=True" % (gz, gz))
    with pytest.raises(ValueError) as e:
        pkt64.read(zst)
    assert str(e.value) == ("'%s' is compressed by zstd, not a packet file; read the output of zstd -dc %s through "
                            "a pipe, as pkt64.read(subprocess.Popen(['zstd', '-dc', '%s'], "
                            "stdout=subprocess.PIPE).stdout), or as packets with allow_compressed=True"
                            % (zst, zst, zst))
    with pytest.raises(ValueError) as e:
        pkt64.read(io.BytesIO(gz.read_bytes()))
    assert str(e.value).startswith("'<_io.BytesIO object at ")
    assert str(e.value).endswith("' is compressed by gzip, not a packet stream; read it through gzip -dc, or "
                                 "through a decompressing file object such as gzip.open(f), or as packets with "
                                 "allow_compressed=True")
    with pytest.raises(TypeError, match="allow_compressed must be True or False"):
        pkt64.read(gz, allow_compressed=1)


def test_packet_files_that_start_with_a_magic_are_read(tmp_path, pattern_file, feeder):
    # 1f 8b 00 00 | 00 00 00 80: the gzip magic, and an event packet in sync
    # (ew1 00008b1f, ew2 80000000); then the test pattern.
    data = bytes.fromhex("1f8b000000000080") + pattern_file.read_bytes()
    path = tmp_path / "magic.bin"
    path.write_bytes(data)
    assert pkt64.read(path).end == pkt64.End("end_of_input", 1430, 0)
    assert pkt64.read(path).events[0]["ax"] == 0x1f
    assert pkt64.decode(data).end.pkt_cnt == 1430
    assert sum(len(b.events) for b in pkt64.iter_read(path, 100)) == 1400
    with open(path, "rb") as f:  # held until the 16th packet, then handed out
        assert [counted(b) for b in pkt64.iter_read(f, 5)][:4] == [[1, 2, 3, 4, 5], [6, 7, 8, 9, 10],
                                                                   [11, 12, 13, 14, 15], [16, 17, 18, 19, 20]]
    assert pkt64.read(feeder(tmp_path / "fifo", [(data, None)])).end.pkt_cnt == 1430
    # ... and one that falls out of sync after its 16th packet is a damaged
    # packet file, not a compressed one.
    bad = data[:16 * 8] + bytes(8) + data[17 * 8:]
    path.write_bytes(bad)
    assert pkt64.read(path).end == pkt64.End("out_of_sync", 16, 0, 128, (0, 0))
    assert pkt64.read(io.BytesIO(bad)).end == pkt64.End("out_of_sync", 16, 0, 128, (0, 0))


# ---------------------------------------------------------------- file objects


def damaged(pattern):
    """The pattern with packet 700 out of sync, then 5 bytes of a packet."""
    return pattern[:699 * 8] + bytes(8) + pattern[700 * 8:] + b"\x01\x02\x03\x04\x05"


OPENERS = {
    "open": lambda path: open(path, "rb"),
    "unbuffered": lambda path: open(path, "rb", buffering=0),
    "BytesIO": lambda path: io.BytesIO(path.read_bytes()),
    "gzip": lambda path: gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(path.read_bytes()))),
    "lzma": lambda path: lzma.LZMAFile(io.BytesIO(lzma.compress(path.read_bytes()))),
    "bz2": lambda path: bz2.BZ2File(io.BytesIO(bz2.compress(path.read_bytes()))),
    "pipe": lambda path: subprocess.Popen(["cat", str(path)], stdout=subprocess.PIPE).stdout,
}


class ReadOnly:
    """A file object with read alone, which gives a few bytes at a time."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def read(self, n):
        got = self.data[self.at:self.at + min(n, 13)]
        self.at += len(got)
        return got

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def socket_reader(data):
    """A socket's makefile("rb"), whose peer writes `data` in pieces."""
    a, b = socket.socketpair()

    def send():
        with b:
            try:
                for i in range(0, len(data), 999):
                    b.sendall(data[i:i + 999])
            except BrokenPipeError:
                pass  # the reader stopped at a packet out of sync

    threading.Thread(target=send, daemon=True).start()
    f = a.makefile("rb")
    a.close()
    return f


@pytest.mark.parametrize("which", ["pattern", "damaged", "fragment_3", "ew2_sync_clear_after_two", "empty"])
def test_file_objects_read_as_the_file_itself(which, tmp_path, pattern_file):
    path = tmp_path / "in.bin"
    if which == "pattern":
        path = pattern_file
    else:
        path.write_bytes(damaged(pattern_file.read_bytes()) if which == "damaged" else fixture_bytes(which))
    data = path.read_bytes()
    makers = dict(OPENERS, read_only=lambda p: ReadOnly(data), socket=lambda p: socket_reader(data))
    for name, make in makers.items():
        for layout in ("records", "columns"):
            with make(path) as f:
                same(pkt64.read(f, layout=layout, fields=("pkt_cnt", "tof")),
                     pkt64.read(path, layout=layout, fields=("pkt_cnt", "tof")))
        with make(path) as f:
            same(pkt64.read_columns(f), pkt64.read_columns(path))
        for batch in (1, 100, 1 << 20):
            with make(path) as f:
                got = list(pkt64.iter_read(f, batch))
            assert all(b.end is None for b in got[:-1])
            same(concatenated(got), pkt64.read(path))
        with make(path) as f:
            same(concatenated(list(pkt64.iter_read(f, 500, layout="columns")), "columns"),
                 pkt64.read(path, layout="columns"))


def test_file_objects_are_read_from_where_they_stand_and_left_open(pattern_file):
    with open(pattern_file, "rb") as f:
        f.read(8 * 3)
        run = pkt64.read(f)
        assert not f.closed
    assert run.end == pkt64.End("end_of_input", 1426, 0)
    assert run.events["pkt_cnt"][0] == 1  # counted from where the stream starts
    assert len(run.events) == 1399


def test_file_objects_that_are_text_or_fail(tmp_path, pattern_file):
    for f in (open(pattern_file, "r"), io.StringIO("abc")):
        with f, pytest.raises(TypeError, match="binary, not text"):
            pkt64.read(f)
        with pytest.raises(TypeError, match="binary, not text"):
            pkt64.iter_read(f)

    class Texty:
        def read(self, n):
            return "text"

    with pytest.raises(TypeError, match="gave str, not bytes"):
        pkt64.read(Texty())

    class Failing(io.RawIOBase):
        """16 good packets, then an OSError."""

        def __init__(self):
            self.left = fixture_bytes("widest_values") * 4

        def readable(self):
            return True

        def readinto(self, b):
            if not self.left:
                raise OSError(5, "the device failed")
            n = min(len(b), len(self.left), 64)
            b[:n], self.left = self.left[:n], self.left[n:]
            return n

    with pytest.raises(OSError, match="the device failed"):
        pkt64.read(Failing())
    # The packets before the error are handed out first.
    batches = pkt64.iter_read(Failing(), 1 << 20)
    first = next(batches)
    assert first.end is None and counted(first) == list(range(1, 17))
    with pytest.raises(OSError, match="the device failed"):
        next(batches)
    with pytest.raises(ValueError, match="recovery needs a regular file"):
        pkt64.read(io.BytesIO(b""), on_sync_error="recover")


# ---------------------------------------------------------------- max_wait


def test_max_wait_hands_out_what_has_come(tmp_path, pattern_file, feeder):
    data = pattern_file.read_bytes()
    first = threading.Event()
    # 100 packets, then nothing until the first batch is out (30 s at most):
    # a batch of 2**20 could not fill meanwhile.
    fifo = feeder(tmp_path / "fifo", [(data[:800], None), (data[800:], first)])
    got = []
    for b in pkt64.iter_read(fifo, max_wait=0.05):
        got.append(b)
        first.set()
    assert len(got) == 2 and got[0].end is None
    assert counted(got[0]) == list(range(1, 101))
    same(concatenated(got), pkt64.read(pattern_file))

    # A file object with a descriptor: a socket.
    a, b = socket.socketpair()
    sent = threading.Event()

    def send():
        with b:
            b.sendall(data[:800])
            sent.wait(30)
            b.sendall(data[800:])

    threading.Thread(target=send, daemon=True).start()
    with a, a.makefile("rb") as f:
        got = []
        for batch in pkt64.iter_read(f, max_wait=0.05, layout="columns"):
            got.append(batch)
            sent.set()
    assert len(got) == 2 and counted(got[0]) == list(range(1, 101))
    same(concatenated(got, "columns"), pkt64.read(pattern_file, layout="columns"))


def test_max_wait_keeps_full_batches_and_checks_its_value(tmp_path, pattern_file):
    assert [b.end is None for b in pkt64.iter_read(pattern_file, 1000, max_wait=0)] == [True, False]
    for bad, error in (("1", TypeError), (True, TypeError), (-1, ValueError), (float("nan"), ValueError)):
        with pytest.raises(error, match="max_wait"):
            pkt64.iter_read(pattern_file, max_wait=bad)


# ---------------------------------------------------------------- windows


def timed_run():
    """Packets before any elapsed time, then times that go up, fall back
    and go up again: 10, 20, 5, 30 ms, each with events; a bed position
    and a lost tally among them."""
    parts = [pkt64.encode_events(ax=[1, 2])]
    for i, ms in enumerate((10, 20, 5, 30)):
        parts += [pkt64.encode_elapsed_time(ms), pkt64.encode_events(ax=np.arange(3) + 10 * i, tof=-i),
                  pkt64.encode_horiz_bed_pos(i - 2), pkt64.encode_lost_event_tally(i)]
    return np.concatenate(parts).tobytes()


WINDOWS = [
    {"ms": (0, 1000)},
    {"ms": (10, 11)},       # one interval
    {"ms": (5, 21)},        # three, the one that falls back among them
    {"ms": (21, 30)},       # none
    {"ms": (-5, 6)},        # 5 alone: packets before any time are in none
    {"ms": (0, 0x1FFFFFFF)},  # the pattern's last time, 0x1fffffff, is out
    {"packets": (1, 3)},
    {"packets": (5, 12)},
    {"packets": (0, 10**6)},
    {"packets": (20, 10)},  # empty
]


@pytest.mark.parametrize("window", WINDOWS, ids=lambda w: "%s=%s,%s" % (next(iter(w)), *next(iter(w.values()))))
def test_iter_read_windows_are_read_s_batch_by_batch(window, tmp_path, pattern_file, feeder):
    runs = {"timed": tmp_path / "timed.bin", "pattern": pattern_file}
    runs["timed"].write_bytes(timed_run())
    for path in runs.values():
        data = path.read_bytes()
        for layout in ("records", "columns"):
            whole = pkt64.read(path, layout=layout, fields=("pkt_cnt", "ax", "ms"), **window)
            sources = {"file": lambda: path, "object": lambda: io.BytesIO(data)}
            for source, make in sources.items():
                for batch in (1, 4, 1 << 20):
                    got = list(pkt64.iter_read(make(), batch, layout=layout, fields=("pkt_cnt", "ax", "ms"),
                                               **window))
                    assert all(b.end is None for b in got[:-1]) and got[-1].end == whole.end
                    assert all(len(counted(b)) <= batch for b in got)
                    assert all(counted(b) for b in got[:-1])  # no batch is empty but the last
                    same(concatenated(got, layout), whole)
    # A FIFO and a file object, filtered as they are read, by read too; a
    # damaged file, recovered.
    path = runs["timed"]
    for layout in ("records", "columns"):
        whole = pkt64.read(path, layout=layout, **window)
        fifo = feeder(tmp_path / ("fifo-" + layout), [(path.read_bytes(), None)])
        same(concatenated(list(pkt64.iter_read(fifo, 3, layout=layout, **window)), layout), whole)
        fifo = feeder(tmp_path / ("fifo2-" + layout), [(path.read_bytes(), None)])
        same(pkt64.read(fifo, layout=layout, **window), whole)
        same(pkt64.read(io.BytesIO(path.read_bytes()), layout=layout, **window), whole)
    path.write_bytes(damaged(pattern_file.read_bytes()))
    whole = pkt64.read(path, on_sync_error="recover", **window)
    got = list(pkt64.iter_read(path, 100, on_sync_error="recover", **window))
    same(concatenated(got), whole)
    assert got[-1].gaps == whole.gaps


# ---------------------------------------------------------------- reuse


def test_reused_batches_are_the_batches_overwritten(tmp_path, pattern_file):
    path = tmp_path / "in.bin"
    path.write_bytes(damaged(pattern_file.read_bytes()))
    for source in (pattern_file, path):
        for layout in ("records", "columns"):
            for batch in (1, 100, 1 << 20):
                fresh = list(pkt64.iter_read(source, batch, layout=layout))
                copies, views = [], []
                with open(source, "rb") as f:
                    for kind, make in (("file", lambda: source), ("object", lambda: f)):
                        for b in pkt64.iter_read(make(), batch, layout=layout, reuse=True):
                            views.append(b)
                            copies.append(b._replace(**{k: copy(getattr(b, k)) for k in
                                                        ("events", "elapsed_time", "horiz_bed_pos",
                                                         "lost_event_tally")}))
                        same(concatenated(copies, layout), concatenated(fresh, layout))
                        copies = []
                # A reader's batches are views of the same arrays.
                if layout == "records" and batch < 1 << 20:
                    assert views[0].events.base is not None and views[0].events.base is views[1].events.base
    pkt64.iter_read(pattern_file, 1 << 30, reuse=True).close()
    with pytest.raises(ValueError, match="at most 2\\*\\*30 with reuse=True"):
        pkt64.iter_read(pattern_file, (1 << 30) + 1, reuse=True)


def copy(kind):
    return {k: v.copy() for k, v in kind.items()} if isinstance(kind, dict) else kind.copy()


# What a caller keeps of a fresh batch while the read goes on: every other
# batch whole, a view of part of its events, or a memoryview of them.
def tofs(b):
    return b.events["tof"][1:]


KEPT = {
    "every other batch": lambda i, b: b if i % 2 == 0 else None,
    "a view of the events": lambda i, b: tofs(b),
    "a memoryview": lambda i, b: memoryview(b.events["tof"] if isinstance(b.events, dict) else b.events),
}


def snapshot(kept):
    if isinstance(kept, memoryview):
        return kept.tobytes()
    if isinstance(kept, np.ndarray):
        return kept.copy()
    return kept._replace(**{k: copy(getattr(kept, k)) for k in pkt64.Result._fields[:4]})


@pytest.mark.parametrize("keep", KEPT.values(), ids=KEPT.keys())
def test_fresh_batches_kept_are_never_overwritten(keep, pattern_file):
    # Fresh batches dropped as the read goes on lend their memory to the
    # next ones; what is kept of one stays as it was read.
    for layout in ("records", "columns"):
        for batch in (1, 64, 500):
            with open(pattern_file, "rb") as f:
                for source in (pattern_file, f):
                    kept = []
                    for i, b in enumerate(pkt64.iter_read(source, batch, layout=layout)):
                        if (k := keep(i, b)) is not None:
                            kept.append((k, snapshot(k)))
                    f.seek(0)
                    assert len(kept) > 1
                    for k, was in kept:
                        if isinstance(k, memoryview):
                            assert k.tobytes() == was
                        elif isinstance(k, np.ndarray):
                            assert np.array_equal(k, was)
                        else:
                            same(k, was)
