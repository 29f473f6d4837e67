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

import distributed
import numpy as np

import pkt64.dask

#: Seconds to wait for a scheduler, for a first worker, and for the
#: workers' answers to the check.
WAIT = 30


def histograms(client, paths, chunk_packets=1 << 22):
    """{"tof, prompt": counts, "tof, not prompt": counts} over tof -256..255,
    and "events per interval": for each file, the events between one
    elapsed-time tag and the next, as (ms of the interval's start, events).
    A path given twice is read once."""
    paths = list(dict.fromkeys(paths))
    events = pkt64.dask.read_events(paths, chunk_packets=chunk_packets, fields=("tof", "prompt"))
    counts = events.groupby(["prompt", "tof"]).size()
    times = pkt64.dask.read_tags(paths, "elapsed_time", chunk_packets=chunk_packets)
    # The pkt_cnt of every event, with its file, to place it between tags.
    cnts = events.reset_index()[["pkt_cnt", "file"]]
    counts, times, cnts = client.compute([counts, times, cnts], sync=True)
    out = {}
    for prompt, title in ((True, "tof, prompt"), (False, "tof, not prompt")):
        h = np.zeros(512, dtype=np.int64)
        if prompt in counts.index.get_level_values(0):
            part = counts.xs(prompt, level=0)
            h[part.index.to_numpy(dtype=np.int64) + 256] = part.to_numpy()
        out[title] = h
    per = {}
    for path in paths:
        tags = times[times["file"] == path]
        ev = cnts[cnts["file"] == path]["pkt_cnt"].to_numpy()
        edges = tags.index.to_numpy()
        n = np.diff(np.searchsorted(np.sort(ev), edges)) if len(edges) else np.zeros(0, dtype=np.int64)
        per[path] = list(zip(tags["ms"].to_numpy()[:-1].tolist(), n.tolist()))
    out["events per interval"] = per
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
    if __name__ != "__main__":
        # Imported (as the tests do): send _on_worker by value, as a
        # script's own functions are sent, since no worker imports this file.
        import cloudpickle

        cloudpickle.register_pickle_by_value(sys.modules[__name__])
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
