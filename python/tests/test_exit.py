"""The interpreter's exit while another thread is inside pkt64: a daemon
thread in a long call, or a thread the exit stops waiting for because Ctrl-C
came meanwhile. The threads the call started are stopped and joined, and the
process exits as it does when that thread runs pure Python instead, never
with std::terminate's abort (status 134, "terminate called")."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import pkt64

# In the child: CALL in a loop on a thread of its own, then the main thread
# says so and ends, so that the interpreter exits while the thread is inside
# CALL. A thread that is not a daemon keeps at it for at most 10 s.
CHILD = """
import signal, sys, threading, time
import numpy, pkt64
signal.signal(signal.SIGINT, signal.default_int_handler)  # even if the parent ignores it
run, zeros, daemon = sys.argv[1], sys.argv[2], sys.argv[3] == "daemon"
call = lambda: %s
started = threading.Event()
def loop():
    # Ctrl-C for the main thread alone: the threads of this one, which
    # inherit its mask, never take the signal that the exit's wait is to see.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    started.set()
    end = time.monotonic() + 10
    while daemon or time.monotonic() < end:
        call()
threading.Thread(target=loop, daemon=daemon).start()
started.wait()
time.sleep(0.2)
print("exiting", flush=True)
"""

CALLS = {
    "read, 1 thread": "pkt64.read(run, threads=1)",
    "read, 8 threads": "pkt64.read(run, threads=8)",
    "read_columns": "pkt64.read_columns(run, threads=8)",
    "read, recovering": "pkt64.read(zeros, recover=True)",
    "iter_read": "[None for _ in pkt64.iter_read(run, 1 << 16)]",
    "decode, 8 threads": "pkt64.decode(numpy.fromfile(run, numpy.uint8), threads=8)",
}
# The same exit with the thread in pure Python: the interpreter's own status.
REFERENCE = "sum(range(10 ** 6))"


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("exit")
    run = d / "run.bin"
    pkt64.write(run, pkt64.encode_events(ax=np.arange(2_000_000) % 64))
    # Zeros, with no blocks on disk: the first packet is out of sync, and
    # recovery searches all 4 GiB for the next, seconds of work.
    zeros = d / "zeros.bin"
    with open(zeros, "wb") as f:
        f.truncate(4 << 30)
    return str(run), str(zeros)


def start(call, mode, inputs):
    return subprocess.Popen([sys.executable, "-c", CHILD % call, *inputs, mode], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, OPENBLAS_NUM_THREADS="1"))


@pytest.mark.parametrize("mode", ["daemon", "ctrl-c"])
def test_exit_with_a_thread_inside_a_long_call(mode, inputs):
    # Every case at once, in processes of their own.
    children = {case: start(call, mode, inputs) for case, call in {**CALLS, "reference": REFERENCE}.items()}
    for p in children.values():
        assert p.stdout.readline() == b"exiting\n"
    if mode == "ctrl-c":
        # Once the main threads have ended, while the exit waits for the
        # thread.
        time.sleep(0.3)
        for p in children.values():
            p.send_signal(signal.SIGINT)
    got = {case: (p.communicate(timeout=60)[1].decode(errors="replace"), p.returncode)
           for case, p in children.items()}
    _, normal = got.pop("reference")
    assert normal in (0, 1)
    wrong = {case: (status, err[-300:]) for case, (err, status) in got.items()
             if status != normal or "terminate called" in err}
    assert not wrong
