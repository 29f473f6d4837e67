#!/usr/bin/env python3
"""dask_histogram.py SCHEDULER_OR_LOCAL FILES...: the tof histogram, split
by prompt, and the events in each elapsed-time interval, over many files.

SCHEDULER_OR_LOCAL is a scheduler's address (tcp://127.0.0.1:8786, as
`venv/bin/python -m distributed.cli.dask_scheduler --host 127.0.0.1` prints
it) or "local" for a cluster of this machine's cores. Every worker reads the
files by their paths, so on a cluster they must be on a file system the
workers share. Needs pkt64 and Debian's python3-dask, python3-distributed
and python3-pandas.

Before it computes anything it checks, within WAIT seconds, that a worker
has joined, that every worker imports pkt64 (of the client's version) and
that each can open every file and finds it as long as the client does; it
names what failed and exits with status 1 otherwise, rather than wait on a
worker that cannot do the work.

    histograms(client, paths) gives the numbers it prints;
    check_workers(client, paths) the problems that check finds.
"""

import asyncio
import os
import sys

import dask
import distributed
import numpy as np

import pkt64.dask

#: Seconds to wait for a scheduler, for a first worker, and for the
#: workers' answers to the check.
WAIT = 30


def _by_value():
    """Imported (as the tests do), this file's functions are sent to the
    workers by value, as a script's own are, since no worker imports it."""
    if __name__ != "__main__":
        import cloudpickle

        cloudpickle.register_pickle_by_value(sys.modules[__name__])


def _partial(events, tags):
    """Run on a worker, for a partition of the events and the tags of the
    same chunk: the tof histogram by prompt (prompt * 512 + tof + 256), and
    for its file the events before the chunk's first elapsed-time tag and
    [ms, events] of each interval one of its tags opens, up to the chunk's
    end."""
    tof = events["tof"].to_numpy().astype(np.int64) + 256
    hist = np.bincount(tof + 512 * events["prompt"].to_numpy().astype(np.int64), minlength=1024)
    files = events["file"].cat.categories
    path = files[events["file"].cat.codes.iloc[0]] if len(events) else (
        files[tags["file"].cat.codes.iloc[0]] if len(tags) else None)
    edges = tags.index.to_numpy()
    n = np.bincount(np.searchsorted(edges, events.index.to_numpy()), minlength=len(edges) + 1)
    return hist, [(path, int(n[0]), [[int(ms), int(k)] for ms, k in zip(tags["ms"].to_numpy(), n[1:])])]


def _combine(a, b):
    """Two partials of consecutive chunks as one: the events of b before its
    first tag belong to the last interval of a in the same file."""
    hist, runs = a[0] + b[0], list(a[1])
    for path, before, intervals in b[1]:
        if runs and runs[-1][0] == path:
            last = runs[-1]
            if last[2]:
                last[2][-1][1] += before
            else:
                last = (path, last[1] + before, last[2])
            runs[-1] = (path, last[1], last[2] + intervals)
        else:
            runs.append((path, before, intervals))
    return hist, runs


def histograms(client, paths, chunk_packets=None):
    """{"tof, prompt": counts, "tof, not prompt": counts} over tof -256..255,
    and "events per interval": for each file, the events between one
    elapsed-time tag and the next, as (ms of the interval's start, events).
    A path given twice is read once. Each partition is reduced on its
    worker and the partials are combined there, in a tree: only the
    histograms come to the client, never the events."""
    _by_value()
    paths = list(dict.fromkeys(paths))
    events = pkt64.dask.read_events(paths, chunk_packets=chunk_packets, fields=("tof", "prompt"))
    times = pkt64.dask.read_tags(paths, "elapsed_time", chunk_packets=chunk_packets)
    # The same chunks: partition i of both is the same stretch of a file.
    assert events.npartitions == times.npartitions
    parts = [dask.delayed(_partial)(e, t) for e, t in zip(events.to_delayed(), times.to_delayed())]
    while len(parts) > 1:
        parts = [dask.delayed(_combine)(*parts[i:i + 2]) if i + 1 < len(parts) else parts[i]
                 for i in range(0, len(parts), 2)]
    hist, runs = client.compute(parts[0], sync=True)
    out = {"tof, prompt": hist[512:], "tof, not prompt": hist[:512]}
    per = {path: [] for path in paths}
    for path, _, intervals in runs:
        if path is not None:
            per[path] = [tuple(i) for i in intervals]
    # The events after a file's last tag close no interval.
    out["events per interval"] = {path: rows[:-1] for path, rows in per.items()}
    return out


def _on_worker(paths, sizes, version):
    """Run on a worker: what keeps it from reading `paths` as the client
    does, as (kind, words) pairs. It imports pkt64 itself, so that a worker
    without it says so."""
    try:
        import pkt64
    except ImportError as e:
        return [("python", "runs %s, which cannot import pkt64 (%s)" % (sys.executable, e))]
    problems = []
    if pkt64.__version__ != version:
        problems.append(("python", "runs %s, whose pkt64 is %s (the client's is %s)"
                         % (sys.executable, pkt64.__version__, version)))
    for path, size in zip(paths, sizes):
        try:
            with open(path, "rb") as f:
                f.read(8)
                there = os.fstat(f.fileno()).st_size
        except OSError as e:
            problems.append(("file", "cannot read %s: %s" % (path, e.strerror or e)))
            continue
        if there != size:
            problems.append(("file", "finds %s %d bytes long, the client %d" % (path, there, size)))
    return problems


def check_workers(client, paths, timeout=WAIT):
    """What would keep the cluster from reading `paths` (absolute paths of
    files the client can read), as (kind, line) pairs, each line naming its
    worker; [] when nothing does. The kinds: "no worker" (none joined),
    "python" (a worker cannot import pkt64, or another version of it),
    "file" (a worker cannot read a file, or finds it of another size),
    "no answer" (a worker did not answer, or failed to run the check).
    Waits at most `timeout` seconds for a first worker and as long again for
    every worker's answer."""
    try:
        client.wait_for_workers(1, timeout=timeout)
    except (TimeoutError, asyncio.TimeoutError):
        return [("no worker", "no worker joined the scheduler at %s within %g s"
                 % (client.scheduler.address, timeout))]
    _by_value()
    sizes = [os.stat(p).st_size for p in paths]
    workers = sorted(client.scheduler_info()["workers"])
    futures = {w: client.submit(_on_worker, paths, sizes, pkt64.__version__, workers=[w], allow_other_workers=False,
                                pure=False) for w in workers}
    try:
        distributed.wait(list(futures.values()), timeout=timeout)
    except (TimeoutError, asyncio.TimeoutError):
        pass  # the futures still pending are named below
    problems = []
    for w, f in futures.items():
        if f.status == "finished":
            problems += [(kind, "worker %s %s" % (w, words)) for kind, words in f.result()]
        elif f.status == "error":
            problems.append(("no answer", "worker %s could not run the check: %r" % (w, f.exception())))
        else:
            problems.append(("no answer", "worker %s did not answer within %g s" % (w, timeout)))
            f.cancel()
    return problems


#: What to do about each kind of problem check_workers finds.
ADVICE = {
    "no worker": "start a worker, with the Python that has pkt64:\n"
                 "    venv/bin/python -m distributed.cli.dask_worker {address} --host 127.0.0.1",
    "python": "start every worker with the Python that has pkt64 (the client's), e.g.\n"
              "    venv/bin/python -m distributed.cli.dask_worker {address} --host 127.0.0.1",
    "file": "put the files on a file system that every worker shares, at the same absolute path",
    "no answer": "the worker's own output says why",
}


def main(argv):
    if len(argv) < 3:
        print("usage: dask_histogram.py SCHEDULER_OR_LOCAL FILES...", file=sys.stderr)
        return 2
    target, paths = argv[1], argv[2:]
    # The workers open the files by these names, wherever they were started.
    files = list(dict.fromkeys(os.path.abspath(p) for p in paths))
    for p in files:
        try:
            with open(p, "rb"):
                pass
        except OSError as e:
            print("dask_histogram.py: %s: %s" % (p, e.strerror or e), file=sys.stderr)
            return 1
    if target == "local":
        cluster = distributed.LocalCluster(dashboard_address=":0")
        client = distributed.Client(cluster)
    else:
        cluster = None
        try:
            client = distributed.Client(target, timeout=WAIT)
        except (OSError, ValueError) as e:
            print("dask_histogram.py: no scheduler answers at %s (%s); start one, e.g.\n"
                  "    venv/bin/python -m distributed.cli.dask_scheduler --host 127.0.0.1 --port 8786" % (target, e),
                  file=sys.stderr)
            return 1
    try:
        problems = check_workers(client, files)
        for _, line in problems:
            print("dask_histogram.py: %s" % line, file=sys.stderr)
        for kind in dict.fromkeys(kind for kind, _ in problems):
            print("dask_histogram.py: %s" % ADVICE[kind].format(address=client.scheduler.address), file=sys.stderr)
        if problems:
            return 1
        h = histograms(client, paths)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print("tof     prompt  not prompt")
    for b in range(16):
        lo = -256 + 32 * b
        print("%4d..%4d %8d %8d" % (lo, lo + 31, h["tof, prompt"][32 * b:32 * b + 32].sum(),
                                     h["tof, not prompt"][32 * b:32 * b + 32].sum()))
    for path, rows in h["events per interval"].items():
        print("%s: %d intervals, events per interval %s" % (
            path, len(rows), " ".join(str(n) for _, n in rows[:10]) + (" ..." if len(rows) > 10 else "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
