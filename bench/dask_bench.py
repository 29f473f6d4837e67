#!/usr/bin/env python3
"""pkt64.dask: a tof histogram over 8 files of 10M packets on clusters
started from the command line, against pkt64.read + numpy.bincount in one
process:

    PYTHONPATH=build/ci/python /usr/bin/python3 bench/dask_bench.py [ROUNDS]

Three schedulers, with 1, 4 and 7 single-threaded --no-nanny workers each
pinned to a core of its own (1 / 2-5 / 6-12), the schedulers and this
client on 13-14; each round runs the three and the one-process read, one
after the other; median and range over the rounds (a first round warms up).
The files are copies of /work/bench/r10m.bin, build/bench/r10m_0.bin to
r10m_7.bin (BENCH_FILES, a glob, to read others)."""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import glob

import dask
import distributed
import numpy as np

import pkt64
import pkt64.dask

PATHS = sorted(glob.glob(os.environ.get("BENCH_FILES", "build/bench/r10m_*.bin")))


def part(frame):
    return np.bincount(frame["tof"].to_numpy().astype(np.int64) + 256, minlength=512)


def tree(parts):
    while len(parts) > 1:
        parts = [dask.delayed(np.add)(*parts[i:i + 2]) if i + 1 < len(parts) else parts[i] for i in range(0, len(parts), 2)]
    return parts[0]


def with_dask(client):
    with client.as_current():
        ev = pkt64.dask.read_events(PATHS, fields=("tof",))
        n = ev.npartitions
        return client.compute(tree([dask.delayed(part)(d) for d in ev.to_delayed()]), sync=True), n


def in_process():
    h = np.zeros(512, np.int64)
    for p in PATHS:
        h += np.bincount(pkt64.read(p, fields=("tof",), threads=1).events["tof"].astype(np.int64) + 256, minlength=512)
    return h



CORES = {1: [1], 4: [2, 3, 4, 5], 7: [6, 7, 8, 9, 10, 11, 12]}

if __name__ == "__main__":
    rounds = int(sys.argv[1])
    os.sched_setaffinity(0, {13, 14})
    tmp = tempfile.mkdtemp()
    env = dict(os.environ)
    procs, clients = [], {}
    log = open(os.path.join(tmp, "log"), "wb")
    try:
        for n, cores in CORES.items():
            info = os.path.join(tmp, "s%d.json" % n)
            procs.append(subprocess.Popen(["taskset", "-c", "13,14", sys.executable, "-m", "distributed.cli.dask_scheduler",
                                           "--host", "127.0.0.1", "--port", "0", "--dashboard-address", ":0",
                                           "--scheduler-file", info], env=env, stdout=log, stderr=log))
            while not (os.path.exists(info) and os.path.getsize(info)):
                time.sleep(0.1)
            for c in cores:
                procs.append(subprocess.Popen(["taskset", "-c", str(c), sys.executable, "-m", "distributed.cli.dask_worker",
                                               "--nthreads", "1", "--no-nanny", "--host", "127.0.0.1",
                                               "--scheduler-file", info], env=env, stdout=log, stderr=log))
            clients[n] = distributed.Client(scheduler_file=info, set_as_default=False)
            clients[n].wait_for_workers(n)
        want = in_process()
        times = {k: [] for k in (1, 4, 7, "read")}
        parts = {}
        for r in range(rounds + 1):
            for n in (1, 4, 7):
                t = time.perf_counter(); h, parts[n] = with_dask(clients[n]); el = time.perf_counter() - t
                assert np.array_equal(h, want)
                if r: times[n].append(el)
            t = time.perf_counter(); in_process(); el = time.perf_counter() - t
            if r: times["read"].append(el)
        med = lambda v: "%.3f (%.3f to %.3f)" % (statistics.median(v), min(v), max(v))
        rat = lambda a, b: med([x / y for x, y in zip(a, b)])
        for n in (1, 4, 7):
            print("%d workers (%d partitions): %s s; 1 worker / %d: %s" % (n, parts[n], med(times[n]), n, rat(times[1], times[n])))
        print("read+bincount, 1 thread: %s s; 1 worker / it: %s" % (med(times["read"]), rat(times[1], times["read"])))
    finally:
        for c in clients.values():
            c.close()
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
