#!/usr/bin/env python3
"""Benchmark of the Python package, one command:

    /usr/bin/python3 bench/python_bench.py [--rounds 7] [--struct-rounds 3] [--cpu 2]

Builds the release preset (the module is built with it), makes a
10-million-packet file with the bench data maker (pkt64mkdata: random
events, about 5 % tags, a few unrecognised), checks that pkt64.read, the
numpy yardstick (numpy_decoder.py) and the two struct loops
(struct_decoder.py: as one writes it, and inlined) give equal arrays, then times them alternately, round after round, in this
one process pinned to one CPU, and prints medians, ranges and ratios.
Then, each in a fresh process: the peak resident memory of iter_read over
10 and 100 million packets, and that of read against the size of its
result arrays.
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "release"


def run(*cmd, **kw):
    return subprocess.run([str(c) for c in cmd], check=True, **kw)


def make_data(n, path):
    if not path.exists() or path.stat().st_size != 8 * n:
        run(BUILD / "bench" / "pkt64mkdata", n, path)
    return path


def equal(a, b):
    import numpy as np

    return all(np.array_equal(x, y) and x.dtype == y.dtype for x, y in zip(a[:4], b[:4])) and a[4] == b[4]


# The peak resident memory of this process so far, in KiB. (ru_maxrss would
# count the parent's memory too: it survives the fork and the exec.)
HWM = "int([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1])"


def peak_rss_kib(code, env):
    """What a fresh python running `code` printed."""
    out = run(sys.executable, "-c", code, env=env, capture_output=True, text=True).stdout
    return out.split()


ITER_CODE = """
import numpy as np, pkt64
hist = np.zeros(512, dtype=np.int64)
for b in pkt64.iter_read(%r, batch=1 << 20):
    hist += np.bincount(b.events["tof"].astype(np.int64) + 256, minlength=512)
print(%s, int(hist.sum()))
"""

READ_CODE = """
import numpy as np, pkt64
before = %s
r = pkt64.read(%r)
after = %s
size = sum(a.nbytes for a in r[:4])
print(before, after, size // 1024)
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--struct-rounds", type=int, default=3, help="rounds of the (slow) struct loop")
    ap.add_argument("--cpu", type=int, default=2, help="the CPU to pin this process to")
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--data", default=str(ROOT / "build" / "bench-data"))
    args = ap.parse_args()

    if not args.no_build:
        run("cmake", "--preset", "release", cwd=ROOT, stdout=subprocess.DEVNULL)
        run("cmake", "--build", "--preset", "release", cwd=ROOT, stdout=subprocess.DEVNULL)
    sys.path[:0] = [str(BUILD / "python"), str(ROOT / "bench")]
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    import numpy_decoder
    import struct_decoder

    import pkt64

    data = pathlib.Path(args.data)
    data.mkdir(parents=True, exist_ok=True)
    f10 = make_data(10_000_000, data / "10m.bin")
    os.sched_setaffinity(0, {args.cpu})

    def with_pkt64():
        r = pkt64.read(f10)
        e = r.end
        return (*r[:5], (e.kind, e.count, e.fragment, e.offset, e.words))

    cmds = {"pkt64.read": with_pkt64, "numpy yardstick": lambda: numpy_decoder.decode_file(f10),
            "struct loop": lambda: struct_decoder.decode_file(f10),
            "struct loop, inlined": lambda: struct_decoder.decode_file_inlined(f10)}
    times = {name: [] for name in cmds}
    reference = None
    for r in range(max(args.rounds, args.struct_rounds)):
        for name, fn in cmds.items():
            if r >= (args.struct_rounds if name.startswith("struct") else args.rounds):
                continue
            t0 = time.perf_counter()
            res = fn()
            times[name].append(time.perf_counter() - t0)
            if r == 0:
                if reference is None:
                    reference = res
                elif not equal(res, reference):
                    sys.exit("%s and pkt64.read disagree" % name)
            del res
    print("pkt64.read, the numpy yardstick and both struct loops give equal arrays for 10,000,000 packets")
    print()
    print("Alternating rounds in one process pinned to CPU %d, 10,000,000 packets (80 MB, in the page cache):" % args.cpu)
    print()
    print("| decoder | rounds | median (s) | range (s) | packets/s |")
    print("|---|---|---|---|---|")
    med = {}
    for name, t in times.items():
        med[name] = statistics.median(t)
        print("| %s | %d | %.3f | %.3f-%.3f | %.3g |" % (name, len(t), med[name], min(t), max(t), 1e7 / med[name]))
    print()
    print("| ratio of medians | value | target |")
    print("|---|---|---|")
    print("| numpy yardstick / pkt64.read | %.1f | at least 5 |" % (med["numpy yardstick"] / med["pkt64.read"]))
    print("| struct loop / pkt64.read | %.0f | at least 200 |" % (med["struct loop"] / med["pkt64.read"]))
    print("| struct loop, inlined / pkt64.read | %.0f | |" % (med["struct loop, inlined"] / med["pkt64.read"]))

    f100 = make_data(100_000_000, data / "100m.bin")
    print()
    print("| fresh process | peak resident (MiB) |")
    print("|---|---|")
    for n, f in ((10, f10), (100, f100)):
        rss, events = peak_rss_kib(ITER_CODE % (str(f), HWM), env)
        print("| iter_read, batch 2^20, %d,000,000 packets (%s events) | %.1f |" % (n, events, int(rss) / 1024))
    before, after, size = (int(v) for v in peak_rss_kib(READ_CODE % (HWM, str(f10), HWM), env))
    print()
    print("| read, 10,000,000 packets | MiB |")
    print("|---|---|")
    print("| result arrays | %.1f |" % (size / 1024))
    print("| peak resident before the read (python, numpy, pkt64) | %.1f |" % (before / 1024))
    print("| peak resident after | %.1f |" % (after / 1024))
    print("| growth / result arrays | %.2f (target at most 1.5) |" % ((after - before) / size))
    print("| whole peak / result arrays | %.2f |" % (after / size))


if __name__ == "__main__":
    main()
