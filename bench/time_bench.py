#!/usr/bin/env python3
"""Benchmark of time in the stream and of the index, one command:

    /usr/bin/python3 bench/time_bench.py [--rounds 7] [--cpus 0-6] [--packets 100000000]

Run it after `cmake --build --preset release`. Makes a simulated run
(pkt64.simulate: an elapsed-time tag a ms, a decaying rate) of about
--packets packets in build/bench-data, then, each figure a ratio taken
within a round between commands run moments apart, each in a fresh process
pinned to --cpus, median and range over the rounds:

- a 1 % window by ms against a full pkt64.read of the file, without an
  index and with a fresh one, and the bytes each read (/proc/self/io rchar);
- the same warm in one process, alternated after a warm-up: the full
  read's without the index (moved aside for it), the window's with it and
  without it, and the floor of a window without an index (pkt64readfloor:
  every byte of the file read on as many threads, through buffers of 64
  KiB, nothing done with them), each against the full read, and each
  one's time in ms;
- read with fields=(every field, "ms") against read with every field;
- read with a fresh index against read without one (no first pass);
- pkt64index against pkt64info of the file, and the index's size.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "release"
DATA = ROOT / "build" / "bench-data"
PYPATH = str(BUILD / "python")
FLOOR = str(BUILD / "bench" / "pkt64readfloor")

MEASURE = """
import os, sys, time, warnings, pkt64
def rchar():
    for line in open("/proc/self/io"):
        if line.startswith("rchar:"): return int(line.split()[1])
r0 = rchar(); t = time.perf_counter()
%s
print(time.perf_counter() - t, rchar() - r0)
"""


WARM = """
import os, statistics, subprocess, sys, time, pkt64
p, index, rounds, tool = %r, %r, %d, %r
aside = index + ".aside"
W = (297_000, 303_000)
def without_index(read):
    os.rename(index, aside)
    try:
        t = time.perf_counter(); read(); return time.perf_counter() - t
    finally:
        os.rename(aside, index)
def full():
    return without_index(lambda: pkt64.read(p))
def window():
    t = time.perf_counter(); pkt64.read(p, ms=W); return time.perf_counter() - t
def window_no_index():
    return without_index(lambda: pkt64.read(p, ms=W))
def floor():
    # What any exact window without an index pays at least: every byte of
    # the file read on as many threads, nothing done with them (the tool's
    # own time, without its start).
    n = str(len(os.sched_getaffinity(0)))
    return float(subprocess.run([tool, p, n, "1"], check=True, capture_output=True, text=True).stdout)
runs = (full, window, window_no_index, floor)
for _ in range(3):
    for r in runs: r()
out = [[] for _ in runs]
for _ in range(rounds):
    for o, r in zip(out, runs): o.append(r())
print("|".join(" ".join("%%r" %% x for x in o) for o in out))
"""


def measure_warm(path, index, rounds, cpus):
    """The times of the full read, the window with the index and without,
    and the floor of a window without it, alternated in one process."""
    env = dict(os.environ, PYTHONPATH=PYPATH)
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", WARM % (path, index, rounds, FLOOR)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return [[float(x) for x in part.split()] for part in out.split("|")]


def measure(stmt, cpus):
    env = dict(os.environ, PYTHONPATH=PYPATH)
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", MEASURE % stmt], env=env, check=True,
                         capture_output=True, text=True).stdout.split()
    return float(out[-2]), int(out[-1])


def command(argv, cpus):
    import time
    t = time.perf_counter()
    subprocess.run(["taskset", "-c", cpus] + argv, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def make_run(packets):
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / ("run%d.bin" % packets)
    if not path.exists():
        # 600 s at a rate that gives about `packets` packets.
        code = ("import pkt64; pkt64.simulate(%r, duration_ms=600_000, rate=%r, half_life_ms=None)"
                % (str(path), packets / 600.0))
        subprocess.run([sys.executable, "-c", code], env=dict(os.environ, PYTHONPATH=PYPATH), check=True)
    return path


def summary(name, ratios, extra=""):
    print("%-52s %.3f (%.3f-%.3f)%s" % (name, statistics.median(ratios), min(ratios), max(ratios), extra), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpus", default="0-6")
    ap.add_argument("--packets", type=int, default=100_000_000)
    a = ap.parse_args()
    path = make_run(a.packets)
    index = str(path) + ".pkt64i"
    size = path.stat().st_size
    p = str(path)
    threads = len(os.sched_getaffinity(0)) if a.cpus == "all" else None
    full = "pkt64.read(%r)" % p
    window = "pkt64.read(%r, ms=(297_000, 303_000))" % p  # 6 s of 600: 1 %
    with_ms = "pkt64.read(%r, fields=pkt64.EVENT_FIELDS + ('ms',))" % p
    print("file: %s, %d bytes, cpus %s, %d rounds" % (p, size, a.cpus, a.rounds))
    r = {k: [] for k in ("win", "win_bytes", "win_ix", "win_ix_bytes", "ms", "ix_read", "index_info", "info_ix")}
    for _ in range(a.rounds):
        if os.path.exists(index):
            os.remove(index)
        t_full, _ = measure(full, a.cpus)
        t_win, b_win = measure(window, a.cpus)
        t_ms, _ = measure(with_ms, a.cpus)
        t_info = command([str(BUILD / "programs/pkt64info/pkt64info"), p], a.cpus)
        t_index = command([str(BUILD / "programs/pkt64index/pkt64index"), p], a.cpus)
        t_full_ix, _ = measure(full, a.cpus)
        t_win_ix, b_win_ix = measure(window, a.cpus)
        r["win"].append(t_win / t_full)
        r["win_bytes"].append(b_win / size)
        r["win_ix"].append(t_win_ix / t_full)
        r["win_ix_bytes"].append(b_win_ix / size)
        r["ms"].append(t_ms / t_full)
        r["ix_read"].append(t_full / t_full_ix)
        r["index_info"].append(t_index / t_info)
    summary("1% window by ms / full read (no index)", r["win"])
    summary("  bytes read / file", r["win_bytes"])
    summary("1% window by ms, fresh index / full read", r["win_ix"])
    summary("  bytes read / file", r["win_ix_bytes"])
    f, w, wn, fl = measure_warm(p, index, 3 * a.rounds, a.cpus)
    ms = lambda v: "%.2f ms (%.2f-%.2f)" % (1e3 * statistics.median(v), 1e3 * min(v), 1e3 * max(v))
    summary("  the same, warm in one process", [x / y for x, y in zip(w, f)],
            ", window %s, full read %s" % (ms(w), ms(f)))
    summary("1% window by ms, no index / full read, warm", [x / y for x, y in zip(wn, f)], ", window %s" % ms(wn))
    summary("  its floor: the file's bytes pread alone / full read", [x / y for x, y in zip(fl, f)],
            ", %s" % ms(fl))
    summary("read(fields + ms) / read(fields)", r["ms"])
    summary("read without index / with a fresh index (speed-up)", r["ix_read"])
    summary("pkt64index / pkt64info", r["index_info"], ", index %.4f %% of the file" %
            (100.0 * os.path.getsize(index) / size))
    del threads


if __name__ == "__main__":
    main()
