"""Signals during long reads, and arguments checked as Python checks them."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import pkt64


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def threads_now():
    """The process's threads but the library's pool, whose threads wait
    between passes for the next (named pkt64-pool)."""
    def counted(task):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                return f.read().strip() != "pkt64-pool"
        except FileNotFoundError:
            return False  # ended as it was listed
    return sum(counted(t) for t in os.listdir("/proc/self/task"))


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    return path


def writer(path, code, **kw):
    """Python `code` run with its standard output on `path`, which the child
    opens itself: opening a FIFO for writing waits for its reader."""
    return subprocess.Popen(["sh", "-c", 'exec "$0" -c "$1" >"$2"', sys.executable, code, str(path)], **kw)


def full_fifo(path):
    """A writer that keeps `path` full of in-sync event packets until killed."""
    return writer(path, "import sys\nb = bytes.fromhex('00000100000000c0') * 8192\n"
                        "while True: sys.stdout.buffer.write(b)")


def silent_fifo(path):
    """A writer that holds `path` open and sends nothing."""
    return writer(path, "import time; time.sleep(60)")


def sparse_zeros(tmp_path):
    """A 4 GiB file of zeros, with no blocks on disk: with recover=True its
    first packet is out of sync and the search for the next runs over all
    of it, a few seconds of work."""
    path = tmp_path / "zeros.bin"
    with open(path, "wb") as f:
        f.truncate(4 << 30)
    return path


CASES = {
    "read, a 4 GiB regular file, 1 thread": lambda p, t: pkt64.read(sparse_zeros(t), recover=True, threads=1),
    "read, a 4 GiB regular file, 4 threads": lambda p, t: pkt64.read(sparse_zeros(t), recover=True, threads=4),
    "iter_read, a 4 GiB regular file": lambda p, t: list(pkt64.iter_read(sparse_zeros(t), recover=True)),
    "read, a FIFO kept full": lambda p, t: pkt64.read(p),
    "iter_read, a FIFO kept full": lambda p, t: list(pkt64.iter_read(p)),
    "read, a FIFO that sends nothing": lambda p, t: pkt64.read(p),
    "iter_read, a FIFO that sends nothing": lambda p, t: list(pkt64.iter_read(p)),
}


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_interrupts_a_long_read_promptly_and_leaves_nothing_behind(case, fifo, tmp_path):
    feed = None
    if "kept full" in case:
        feed = full_fifo(fifo)
    elif "sends nothing" in case:
        feed = silent_fifo(fifo)
    fds, nthreads = open_fds(), threads_now()
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            CASES[case](fifo, tmp_path)
            time.sleep(5)  # not reached when the read is interrupted
        latency = time.monotonic() - sent[0]
    finally:
        timer.join()
        if feed is not None:
            feed.kill()
            feed.wait()
    # Generous, for a loaded machine: the benchmark reports the real figure.
    assert latency < 2.0
    assert open_fds() == fds
    assert threads_now() == nthreads


def test_a_handler_that_returns_lets_the_read_go_on(fifo):
    got = []
    old = signal.signal(signal.SIGUSR1, lambda *a: got.append(1))
    data = pkt64.test_pattern()
    code = "import sys, time\nd = sys.stdin.buffer.read()\n" \
           "for i in range(0, len(d), 1000):\n    sys.stdout.buffer.write(d[i:i + 1000]); sys.stdout.flush(); " \
           "time.sleep(0.05)"
    try:
        for reader in (pkt64.read, lambda p: list(pkt64.iter_read(p, 500))):
            feed = writer(fifo, code, stdin=subprocess.PIPE)
            feed.stdin.write(data)
            feed.stdin.close()
            pid = os.getpid()
            pinger = threading.Thread(target=lambda: [time.sleep(0.1) or os.kill(pid, signal.SIGUSR1)
                                                      for _ in range(4)])
            pinger.start()
            res = reader(fifo)
            pinger.join()
            feed.wait()
            if isinstance(res, list):
                events = np.concatenate([r.events for r in res])
                end = res[-1].end
            else:
                events, end = res.events, res.end
            assert len(events) == 1399
            assert end == pkt64.End("end_of_input", 1429, 0)
        assert len(got) == 8
    finally:
        signal.signal(signal.SIGUSR1, old)


@pytest.mark.parametrize("reader", [pkt64.read, lambda p: list(pkt64.iter_read(p, 500)),
                                    lambda p: pkt64.read(p, layout="columns")], ids=["read", "iter_read", "columns"])
def test_a_handler_that_returns_lets_the_open_of_a_fifo_go_on(reader, fifo):
    # SIGALRM every 20 ms while the open waits 0.3 s for its writer.
    got = []
    old = signal.signal(signal.SIGALRM, lambda *a: got.append(1))
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    code = "import sys, time\ntime.sleep(0.3)\nopen(sys.argv[1], 'wb').write(sys.stdin.buffer.read())"
    feed = subprocess.Popen([sys.executable, "-c", code, str(fifo)], stdin=subprocess.PIPE)
    try:
        feed.stdin.write(pkt64.test_pattern())
        feed.stdin.close()
        res = reader(fifo)
        feed.wait(timeout=30)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        feed.kill()  # a writer whose reader failed waits for it for ever
        feed.wait()
    batches = res if isinstance(res, list) else [res]
    assert sum(len(b.events["pkt_cnt"]) for b in batches) == 1399
    assert batches[-1].end == pkt64.End("end_of_input", 1429, 0)
    assert got


def test_arguments_are_checked_as_python_checks_them(tmp_path):
    path = tmp_path / "x.bin"
    path.write_bytes(pkt64.test_pattern())
    for call in (pkt64.read, pkt64.iter_read):
        with pytest.raises(ValueError, match="embedded null byte"):
            call(str(path) + "\0.bak")
    with pytest.raises(IsADirectoryError):
        pkt64.iter_read(tmp_path)  # at the call, not at the first next()
    with pytest.raises(FileNotFoundError):
        pkt64.iter_read(tmp_path / "missing")
    for empty in ([], np.array([])):
        assert len(pkt64.encode_elapsed_time(empty)) == 0
        assert len(pkt64.encode_events(ax=empty)) == 0
    with pytest.raises(ValueError, match="foo"):
        pkt64.encode_events(np.zeros(5, [("foo", "i4")]))
    assert len(pkt64.encode_events(np.zeros(5, [("pkt_cnt", "u8")]))) == 5


def test_no_empty_result_trails_the_last_batch(tmp_path):
    path = tmp_path / "x.bin"
    path.write_bytes(pkt64.test_pattern()[: 8 * 1000] + b"abc")
    batches = list(pkt64.iter_read(path, 100))
    assert len(batches) == 10
    assert batches[-1].end == pkt64.End("end_of_input", 1000, 3)
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    [only] = list(pkt64.iter_read(empty))
    assert len(only.events) == 0 and only.end == pkt64.End("end_of_input", 0, 0)
