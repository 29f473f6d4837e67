"""An input that another writer changes while it is read: a file rewritten in
place by another process, bytes in memory written by another thread. Every
packet stays in sync; a stretch of them flips between events and
elapsed-time tags. Each read gives either the OSError that says the input
changed while it was read, or a true result: every packet of the input as
it was at its place at some moment of the read, numbered from 1."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import pkt64

N = 400_000
FLIP = 3 * N // 4  # packets from here on flip between events and tags
READS = 6

# Rewrites bytes 8 * FLIP on of the file, in turn as the events and as the
# tags, until it is killed.
TOGGLE = """
import os, sys
path, at, a, b = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read(), open(sys.argv[4], 'rb').read()
fd = os.open(path, os.O_WRONLY)
print('ready', flush=True)
while True:
    os.pwrite(fd, a, at)
    os.pwrite(fd, b, at)
"""


def versions():
    ax = np.arange(N) % 64
    events = pkt64.encode_events(ax=ax)
    tags = events.copy()
    tags[FLIP:] = pkt64.encode_elapsed_time(np.full(N - FLIP, 7))
    return events, tags


def check_true(res):
    """res holds each packet once, as one of the two versions gives it (the
    records' and the columns' fields are indexed alike)."""
    ev_cnt, ev_ax = res.events["pkt_cnt"], res.events["ax"]
    et_cnt, et_ms = res.elapsed_time["pkt_cnt"], res.elapsed_time["ms"]
    assert res.end.kind == "end_of_input"
    np.testing.assert_array_equal(np.sort(np.concatenate([ev_cnt, et_cnt])), np.arange(1, N + 1))
    np.testing.assert_array_equal(ev_ax, (ev_cnt - 1) % 64)
    assert (et_cnt > FLIP).all() and (et_ms == 7).all()


def outcome(read, filename):
    try:
        res = read()
    except OSError as e:
        assert e.errno == pkt64.INPUT_CHANGED and "changed while it was read" in str(e), e
        assert e.filename == (None if filename is None else os.fspath(filename))
        return "changed"
    check_true(res)
    return "true"


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("layout", ["records", "columns"])
def test_a_file_rewritten_in_place_gives_an_error_or_a_true_result(tmp_path, layout, threads):
    events, tags = versions()
    path = tmp_path / "race.bin"
    pkt64.write(path, tags)
    (tmp_path / "a").write_bytes(tags[FLIP:].tobytes())
    (tmp_path / "b").write_bytes(events[FLIP:].tobytes())
    writer = subprocess.Popen(
        [sys.executable, "-c", TOGGLE, str(path), str(8 * FLIP), str(tmp_path / "a"), str(tmp_path / "b")],
        stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        read = pkt64.read if layout == "records" else pkt64.read_columns
        seen = [outcome(lambda: read(path, threads=threads), path) for _ in range(READS)]
    finally:
        writer.kill()
        writer.wait()
    assert set(seen) <= {"changed", "true"}


@pytest.mark.parametrize("threads", [1, 2, 8])
@pytest.mark.parametrize("layout", ["records", "columns"])
def test_bytes_written_by_another_thread_give_an_error_or_a_true_result(layout, threads):
    events, tags = versions()
    data = bytearray(tags.tobytes())
    a, b = tags[FLIP:].tobytes(), events[FLIP:].tobytes()
    stop = threading.Event()

    def toggle():
        view = memoryview(data)
        while not stop.is_set():
            view[8 * FLIP:] = a
            view[8 * FLIP:] = b

    t = threading.Thread(target=toggle)
    t.start()
    try:
        seen = [outcome(lambda: pkt64.decode(data, threads=threads, layout=layout), None) for _ in range(READS)]
    finally:
        stop.set()
        t.join()
    assert set(seen) <= {"changed", "true"}

