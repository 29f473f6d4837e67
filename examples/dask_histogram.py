#!/usr/bin/env python3
"""dask_histogram.py SCHEDULER_OR_LOCAL FILES...: the tof histogram, split
by prompt, and the events in each elapsed-time interval, over many files.

SCHEDULER_OR_LOCAL is a scheduler's address (tcp://host:8786, as `dask
scheduler` prints it) or "local" for a cluster of this machine's cores.
Every worker reads the files by their paths, so on a cluster they must be
on a file system the workers share. Needs pkt64 and Debian's python3-dask,
python3-distributed and python3-pandas.

    histograms(client, paths) gives the numbers it prints.
"""

import sys

import numpy as np

import pkt64.dask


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


def main(argv):
    if len(argv) < 3:
        print("usage: dask_histogram.py SCHEDULER_OR_LOCAL FILES...", file=sys.stderr)
        return 2
    import distributed

    target, paths = argv[1], argv[2:]
    if target == "local":
        cluster = distributed.LocalCluster(dashboard_address=":0")
        client = distributed.Client(cluster)
    else:
        cluster, client = None, distributed.Client(target)
    try:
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
