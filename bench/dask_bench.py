#!/usr/bin/env python3
"""pkt64.dask: a tof histogram over 8 files of 10M packets on clusters
started from the command line, against pkt64.read + numpy.bincount in one
process:

    PYTHONPATH=build/ci/python /usr/bin/python3 bench/dask_bench.py [ROUNDS]

Three schedulers, with 1, 4 and 7 single-threaded --no-nanny workers each
pinned to a core of its own (9 / 9-12 / 1 and 9-14: only one cluster works
at a time), the schedulers and this client on core 0; each round runs the
three and the one-process read, one after the other; median and range over
the rounds (a first round warms up, on fresh workers, and is shown apart:
the clusters stay up, warm, from round to round). Each partition's histogram is a task of its own, summed on the
workers 8 at a time (as Dask's own reductions do). Each round also runs, on every cluster, the same graph with
every task one that does nothing with its inputs: what Dask itself costs a graph of that shape. The files are copies of
/work/bench/r10m.bin, build/bench/r10m_0.bin to r10m_7.bin (BENCH_FILES, a
glob, to read others); BENCH_CHUNK sets chunk_packets. BENCH_BASE names a
module beside pkt64.dask in the package under test (a copy of an older
pkt64/dask.py, say pkt64.dask_old): each round then runs it too, alternated
with pkt64.dask, on the same clusters."""
import glob
import importlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

import dask
import distributed
import numpy as np

import pkt64
import pkt64.dask

PATHS = sorted(glob.glob(os.environ.get("BENCH_FILES", "build/bench/r10m_*.bin")))
CHUNK = int(os.environ["BENCH_CHUNK"]) if os.environ.get("BENCH_CHUNK") else None
MODULES = {"new": pkt64.dask}
if os.environ.get("BENCH_BASE"):
    MODULES["base"] = importlib.import_module(os.environ["BENCH_BASE"])


def part(frame):
    return np.bincount(frame["tof"].to_numpy().astype(np.int64) + 256, minlength=512)


def total(*parts):
    return np.sum(parts, axis=0)


def tree(parts, every=8):
    while len(parts) > 1:
        parts = [dask.delayed(total)(*parts[i:i + every]) for i in range(0, len(parts), every)]
    return parts[0]


def with_dask(client, module):
    with client.as_current():
        ev = module.read_events(PATHS, fields=("tof",), chunk_packets=CHUNK)
        n = ev.npartitions
        return client.compute(tree([dask.delayed(part)(d) for d in ev.to_delayed()]), sync=True), n


def _nothing(*inputs):
    return 0


def hollow(client, module):
    """with_dask's graph with every task made one that does nothing with
    its inputs: what the scheduler, the workers and the client cost a graph
    of that shape, the floor under with_dask on the same cluster."""
    from dask.core import get_dependencies
    with client.as_current():
        ev = module.read_events(PATHS, fields=("tof",), chunk_packets=CHUNK)
        final = tree([dask.delayed(part)(d) for d in ev.to_delayed()])
        graph = dict(final.__dask_graph__())
        bare = {k: (_nothing,) + tuple(get_dependencies(graph, k)) for k in graph}
        return client.get(bare, final.key, sync=True)


def in_process():
    h = np.zeros(512, np.int64)
    for p in PATHS:
        h += np.bincount(pkt64.read(p, fields=("tof",), threads=1).events["tof"].astype(np.int64) + 256, minlength=512)
    return h


CORES = {1: [9], 4: [9, 10, 11, 12], 7: [1, 9, 10, 11, 12, 13, 14]}
CLIENT = "0"

if __name__ == "__main__":
    rounds = int(sys.argv[1])
    os.sched_setaffinity(0, {int(CLIENT)})
    tmp = tempfile.mkdtemp()
    env = dict(os.environ)
    procs, clients = [], {}
    log = open(os.path.join(tmp, "log"), "wb")
    try:
        for n, cores in CORES.items():
            info = os.path.join(tmp, "s%d.json" % n)
            procs.append(subprocess.Popen(["taskset", "-c", CLIENT, sys.executable, "-m", "distributed.cli.dask_scheduler",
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
        times = {(m, n): [] for m in MODULES for n in CORES}
        times["read"] = []
        floors = {n: [] for n in CORES}
        parts, first = {}, {}
        for r in range(rounds + 1):
            for n in CORES:
                for m, module in MODULES.items():
                    t = time.perf_counter(); h, parts[m, n] = with_dask(clients[n], module); el = time.perf_counter() - t
                    assert np.array_equal(h, want)
                    if r:
                        times[m, n].append(el)
                    else:
                        first[m, n] = el
            t = time.perf_counter(); in_process(); el = time.perf_counter() - t
            if r: times["read"].append(el)
            for n in CORES:
                t = time.perf_counter(); hollow(clients[n], pkt64.dask); el = time.perf_counter() - t
                if r: floors[n].append(el)
        med = lambda v: "%.3f (%.3f to %.3f)" % (statistics.median(v), min(v), max(v))
        rat = lambda a, b: med([x / y for x, y in zip(a, b)])
        for m in MODULES:
            for n in CORES:
                print("%s, %d workers (%d partitions): %s s; 1 worker / %d: %s; first round, fresh workers: %.3f s" % (
                    m, n, parts[m, n], med(times[m, n]), n, rat(times[m, 1], times[m, n]), first[m, n]))
                if m == "new":
                    print("  the same graph doing nothing, %d workers: %s s" % (n, med(floors[n])))
            print("%s: 1 worker / read+bincount (1 thread, %s s): %s" % (m, med(times["read"]),
                                                                        rat(times[m, 1], times["read"])))
        if "base" in MODULES:
            for n in CORES:
                print("%d workers: new / base %s" % (n, rat(times["new", n], times["base", n])))
    finally:
        for c in clients.values():
            c.close()
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
