"""pkt64.iter_read against cat FILE > /dev/null, fresh batches and reused
ones, from a file name and from a file object:

    PYTHONPATH=build/ci/python /usr/bin/python3 bench/stream_python.py FILE [rounds] [cpu]

Each round runs the floor (pkt64readcols FILE records, beside the
module's build, or $PKT64READCOLS: the reader and the records' decoder
with no Python, when it is built), then each read twice: in a fresh
/usr/bin/python3, timed in that process after its import, and in this
process after a warm-up read of each, so that its memory has been touched
once before. Each run comes just after a cat FILE > /dev/null, its ratio
taken to that one. Everything is pinned to one CPU; cat and the floor are
timed as processes (with their start, about 1 ms). The median and the
range of the rounds are printed. Read FILE once before, so that it is in
the page cache.
"""

import os
import statistics
import subprocess
import sys
import time

import pkt64

FILE = sys.argv[1]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 15
CPU = sys.argv[3] if len(sys.argv) > 3 else "5"
READS = {
    "iter_read": "for b in pkt64.iter_read(F): pass",
    "iter_read, reuse": "for b in pkt64.iter_read(F, reuse=True): pass",
    "iter_read columns": "for b in pkt64.iter_read(F, layout='columns'): pass",
    "iter_read columns, reuse": "for b in pkt64.iter_read(F, layout='columns', reuse=True): pass",
    "iter_read of a file object": "for b in pkt64.iter_read(open(F, 'rb', buffering=0)): pass",
    "iter_read of a file object, reuse": "for b in pkt64.iter_read(open(F, 'rb', buffering=0), reuse=True): pass",
}
FLOOR = os.environ.get("PKT64READCOLS",
                       os.path.join(os.path.dirname(pkt64.__file__), os.pardir, os.pardir, "bench", "pkt64readcols"))
os.sched_setaffinity(0, {int(CPU)})


def fresh(code):
    src = "import pkt64, sys, time\nF = sys.argv[1]\nt = time.perf_counter()\n%s\nprint(time.perf_counter() - t)" % code
    out = subprocess.run(["taskset", "-c", CPU, "/usr/bin/python3", "-c", src, FILE], check=True,
                         capture_output=True, text=True, env=dict(os.environ))
    return float(out.stdout)


def here(code):
    t = time.perf_counter()
    exec(code, {"pkt64": pkt64, "F": FILE})
    return time.perf_counter() - t


def process(*command):
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", CPU, *command], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def cat():
    return process("sh", "-c", 'exec cat "$0" > /dev/null', FILE)


floor = os.access(FLOOR, os.X_OK)
for code in READS.values():
    here(code)
times = {"cat": []}
ratios = {}
for _ in range(ROUNDS):
    runs = [("floor: pkt64readcols records", lambda: process(FLOOR, FILE, "records"))] if floor else []
    runs += [(k + ", fresh process", lambda code=code: fresh(code)) for k, code in READS.items()]
    runs += [(k + ", in process", lambda code=code: here(code)) for k, code in READS.items()]
    for k, run in runs:
        c = cat()
        times["cat"].append(c)
        t = run()
        times.setdefault(k, []).append(t)
        ratios.setdefault(k, []).append(t / c)
print("%d rounds, one CPU (%s), one thread" % (ROUNDS, CPU))
for k, v in times.items():
    print("%-50s %8.4f s  (%.4f to %.4f)" % (k, statistics.median(v), min(v), max(v)))
for k, v in ratios.items():
    print("%-50s %5.2f x cat  (%.2f to %.2f)" % (k, statistics.median(v), min(v), max(v)))
