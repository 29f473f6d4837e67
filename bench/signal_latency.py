#!/usr/bin/env python3
"""How soon Ctrl-C stops a long read: /usr/bin/python3 bench/signal_latency.py [--rounds 5]

Run after `cmake --build --preset release`. For each case SIGINT is sent
0.3 s into the read by a timer thread, and the time until KeyboardInterrupt
reaches the caller is measured; median and range over the rounds, in ms.
The cases: a 4 GiB sparse file read with recovery (its zeros keep the
search for the stream busy for seconds) on 1 and 4 threads; a FIFO kept
full by a writer; a FIFO whose writer sends nothing.
"""

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "build" / "release" / "python"))

import pkt64  # noqa: E402


def writer(path, code):
    return subprocess.Popen(["sh", "-c", 'exec "$0" -c "$1" >"$2"', sys.executable, code, str(path)])


FULL = "import sys\nb = bytes.fromhex('00000100000000c0') * 8192\nwhile True: sys.stdout.buffer.write(b)"
SILENT = "import time; time.sleep(60)"


def latency(call):
    sent = []

    def interrupt():
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    t = threading.Thread(target=interrupt)
    t.start()
    try:
        call()
        raise SystemExit("the read ended before it was interrupted")
    except KeyboardInterrupt:
        got = time.monotonic()
    t.join()
    return 1000 * (got - sent[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        d = pathlib.Path(d)
        zeros = d / "zeros.bin"
        with open(zeros, "wb") as f:
            f.truncate(4 << 30)
        fifo = d / "fifo"
        os.mkfifo(fifo)
        cases = [
            ("read, 4 GiB regular file, 1 thread", None, lambda: pkt64.read(zeros, recover=True, threads=1)),
            ("read, 4 GiB regular file, 4 threads", None, lambda: pkt64.read(zeros, recover=True, threads=4)),
            ("iter_read, 4 GiB regular file", None, lambda: list(pkt64.iter_read(zeros, recover=True))),
            ("read, FIFO kept full", FULL, lambda: pkt64.read(fifo)),
            ("iter_read, FIFO kept full", FULL, lambda: list(pkt64.iter_read(fifo))),
            ("read, FIFO that sends nothing", SILENT, lambda: pkt64.read(fifo)),
            ("iter_read, FIFO that sends nothing", SILENT, lambda: list(pkt64.iter_read(fifo))),
        ]
        print("| case | latency, ms: median (range) |")
        print("|---|---|")
        for name, code, call in cases:
            ms = []
            for _ in range(args.rounds):
                w = writer(fifo, code) if code else None
                try:
                    ms.append(latency(call))
                finally:
                    if w:
                        w.kill()
                        w.wait()
            print("| %s | %.1f (%.1f to %.1f) |" % (name, statistics.median(ms), min(ms), max(ms)))


if __name__ == "__main__":
    main()
