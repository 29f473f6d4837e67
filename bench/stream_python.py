"""pkt64.iter_read against cat FILE > /dev/null, fresh batches and reused
ones, from a file name and from a file object:

    PYTHONPATH=build/ci/python /usr/bin/python3 bench/stream_python.py FILE [rounds] [cpu]

Each round runs cat FILE > /dev/null, then each read in a fresh
/usr/bin/python3, all pinned to one CPU; the reads are timed in the process
after its import, cat as a process (with its start, about 1 ms). Each ratio
is taken within a round; the median and the range of the rounds are
printed. Read FILE once before, so that it is in the page cache.
"""

import os
import statistics
import subprocess
import sys
import time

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


def read(code):
    src = "import pkt64, sys, time\nF = sys.argv[1]\nt = time.perf_counter()\n%s\nprint(time.perf_counter() - t)" % code
    out = subprocess.run(["taskset", "-c", CPU, "/usr/bin/python3", "-c", src, FILE], check=True,
                         capture_output=True, text=True, env=dict(os.environ))
    return float(out.stdout)


def cat():
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", CPU, "sh", "-c", 'exec cat "$0" > /dev/null', FILE], check=True)
    return time.perf_counter() - t


times = {"cat": []}
ratios = {k: [] for k in READS}
for _ in range(ROUNDS):
    c = cat()
    times["cat"].append(c)
    for k, code in READS.items():
        t = read(code)
        times.setdefault(k, []).append(t)
        ratios[k].append(t / c)
print("%d rounds, one CPU (%s), one thread" % (ROUNDS, CPU))
for k, v in times.items():
    print("%-36s %8.4f s  (%.4f to %.4f)" % (k, statistics.median(v), min(v), max(v)))
for k, v in ratios.items():
    print("%-36s %5.2f x cat  (%.2f to %.2f)" % (k, statistics.median(v), min(v), max(v)))
