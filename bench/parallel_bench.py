#!/usr/bin/env python3
"""Benchmark of reading on many cores and many machines, one command:

    /usr/bin/python3 bench/parallel_bench.py [--rounds 7] [--old PYTHONPATH] [--skip-dask]

Builds nothing: run it after `cmake --build --preset release`. Makes 10- and
100-million-packet files with the bench data maker (pkt64mkdata) in
build/bench-data, then, each figure a ratio taken within a round between
commands run moments apart, median and range over the rounds:

- pkt64.read on 1, 2, 4 and 8 threads against numpy.fromfile of the same
  file (the bytes alone, no decoding), both pinned to the same cores;
- pkt64.read with threads=1 against the read of an earlier build (--old: the
  PYTHONPATH of its package), one core each, each call in a fresh process;
- peak resident memory (VmHWM, a fresh process each) of read with
  fields=("tof",) and with every field, against the arrays it returns;
- pkt64.read_frames (pandas frames built on the columns) against pkt64.read;
- records (--only records): pkt64.read into its event records, threads=1 on
  10M packets against numpy.fromfile and against --old, and threads=7 on
  100M packets against fromfile and against the floor (a pread of the file
  and a first fill of arrays of the result's size, on as many threads);
  --small and --big name the files, --pypath the package;
- Dask: a tof histogram over 8 files of 10 million packets on 1, 2 and 4
  single-threaded worker processes of a scheduler on 127.0.0.1, against 1,
  and 1 worker against the same histogram after pkt64.read in one process.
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
DATA = ROOT / "build" / "bench-data"
PYPATH = str(BUILD / "python")


def make_data(n, name):
    DATA.mkdir(parents=True, exist_ok=True)
    path = DATA / name
    if not path.exists() or path.stat().st_size != 8 * n:
        subprocess.run([str(BUILD / "bench" / "pkt64mkdata"), str(n), str(path)], check=True)
    return path


def timed(code, pythonpath, cpus):
    """Seconds of `code`'s timed statement, as a fresh pinned python measured it."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", code], env=env, check=True,
                         capture_output=True, text=True).stdout
    return float(out.split()[-1])


TIME_READ = """
import time, numpy, pkt64
t = time.perf_counter(); r = pkt64.read(%r%s); print(time.perf_counter() - t)
"""
TIME_FROMFILE = """
import time, numpy
t = time.perf_counter(); a = numpy.fromfile(%r, dtype=numpy.uint64); print(time.perf_counter() - t)
"""


def summary(xs):
    return "%.3g (%.3g to %.3g)" % (statistics.median(xs), min(xs), max(xs))


def alternate(rounds, commands):
    """Each command once a round, in turn; the times of each."""
    times = [[] for _ in commands]
    for _ in range(rounds):
        for i, c in enumerate(commands):
            times[i].append(c())
    return times


def ratios(a, b):
    return [x / y for x, y in zip(a, b)]


def cpus_of(threads, first):
    return "%d-%d" % (first, first + threads - 1) if threads > 1 else str(first)


def bench_threads(args, path, label):
    print("\n%s: pkt64.read on N threads against numpy.fromfile, both pinned to the same N cores" % label)
    print("| threads | read (s) | fromfile (s) | read / fromfile |")
    print("|---|---|---|---|")
    for t in (1, 2, 4, 8):
        cpus = cpus_of(t, args.cpu)
        r, f = alternate(args.rounds, [lambda: timed(TIME_READ % (str(path), ", threads=%d" % t), PYPATH, cpus),
                                       lambda: timed(TIME_FROMFILE % str(path), PYPATH, cpus)])
        print("| %d | %s | %s | %s |" % (t, summary(r), summary(f), summary(ratios(r, f))))


# The floor of a read on `threads` threads: the file's bytes pread, each
# thread a share of them through a buffer of its own as the reader's, and
# fresh arrays of the result's size filled once (numpy's fill leaves the GIL,
# as os.preadv does).
TIME_FLOOR = """
import os, time, threading, numpy
path, nbytes, threads = %r, %d, %d
t = time.perf_counter()
size = os.path.getsize(path)
out = numpy.empty(nbytes, numpy.uint8)
fd = os.open(path, os.O_RDONLY)
def work(k):
    buf = bytearray(1 << 20)
    a, b = size * k // threads, size * (k + 1) // threads
    while a < b:
        a += os.preadv(fd, [buf], a)
    out[nbytes * k // threads:nbytes * (k + 1) // threads].fill(1)
ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
[x.start() for x in ts]; [x.join() for x in ts]
print(time.perf_counter() - t)
"""
# A read into the arrays of an earlier one (out=), timed after that one.
TIME_OUT = """
import time, numpy, pkt64
r = pkt64.read(%r%s)
t = time.perf_counter(); pkt64.read(%r%s, out=r); print(time.perf_counter() - t)
"""


def result_bytes(path, pythonpath):
    code = "import pkt64; r = pkt64.read(%r); print(sum(a.nbytes for a in r[:4]))" % str(path)
    env = dict(os.environ, PYTHONPATH=pythonpath)
    return int(subprocess.run([sys.executable, "-c", code], env=env, check=True, capture_output=True,
                              text=True).stdout)


def bench_records(args, small, big):
    cpu = str(args.cpu)
    one = ", threads=1"
    commands = [lambda: timed(TIME_READ % (str(small), one), PYPATH, cpu),
                lambda: timed(TIME_FROMFILE % str(small), PYPATH, cpu),
                lambda: timed(TIME_OUT % (str(small), one, str(small), one), PYPATH, cpu)]
    if args.old:
        commands.append(lambda: timed(TIME_READ % (str(small), one), args.old, cpu))
    times = alternate(args.rounds, commands)
    print("\nread(threads=1), 10M packets, one core (%s): medians (ranges) over %d rounds" % (cpu, args.rounds))
    print("| read (s) | fromfile (s) | read / fromfile | read out= (s) | out= / fromfile |%s" %
          (" earlier read (s) | earlier / read |" if args.old else ""))
    print("|---|---|---|---|---|%s" % ("---|---|" if args.old else ""))
    row = "| %s | %s | %s | %s | %s |" % (summary(times[0]), summary(times[1]), summary(ratios(times[0], times[1])),
                                         summary(times[2]), summary(ratios(times[2], times[1])))
    if args.old:
        row += " %s | %s |" % (summary(times[3]), summary(ratios(times[3], times[0])))
    print(row)
    cpus = cpus_of(7, args.cpu)
    nbytes = result_bytes(big, PYPATH)
    seven = ", threads=7"
    r, f, floor, out = alternate(args.rounds, [
        lambda: timed(TIME_READ % (str(big), seven), PYPATH, cpus),
        lambda: timed(TIME_FROMFILE % str(big), PYPATH, cpus),
        lambda: timed(TIME_FLOOR % (str(big), nbytes, 7), PYPATH, cpus),
        lambda: timed(TIME_OUT % (str(big), seven, str(big), seven), PYPATH, cpus)])
    print("\nread(threads=7), 100M packets, cores %s; floor: pread + first fill of %d bytes on 7 threads" %
          (cpus, nbytes))
    print("| read (s) | fromfile (s) | floor (s) | read out= (s) | read / fromfile | read / floor | out= / fromfile |")
    print("|---|---|---|---|---|---|---|")
    print("| %s | %s | %s | %s | %s | %s | %s |" % (summary(r), summary(f), summary(floor), summary(out),
                                                  summary(ratios(r, f)), summary(ratios(r, floor)),
                                                  summary(ratios(out, f))))


def bench_old(args, path):
    if not args.old:
        print("\n(no --old: the comparison with an earlier build is skipped)")
        return
    cpu = str(args.cpu)
    new, old = alternate(args.rounds, [lambda: timed(TIME_READ % (str(path), ", threads=1"), PYPATH, cpu),
                                       lambda: timed(TIME_READ % (str(path), ""), args.old, cpu)])
    print("\npkt64.read, 10M packets, threads=1, against the earlier build's read, one core each")
    print("| new (s) | earlier (s) | earlier / new |")
    print("|---|---|---|")
    print("| %s | %s | %s |" % (summary(new), summary(old), summary(ratios(old, new))))


MEMORY = """
import numpy, pkt64
before = int([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1])
r = pkt64.read(%r%s)
after = int([l for l in open('/proc/self/status') if l.startswith('VmHWM')][0].split()[1])
arrays = sum(a.nbytes for a in r[:4])
print(before, after, arrays)
"""


def bench_memory(path):
    print("\nPeak resident memory of read, 10M packets (a fresh process each; KiB)")
    print("| read | peak growth | arrays returned | growth / arrays |")
    print("|---|---|---|---|")
    growth = {}
    for label, extra in (("every field", ""), ('fields=("tof",)', ", fields=('tof',)")):
        env = dict(os.environ, PYTHONPATH=PYPATH)
        before, after, arrays = map(int, subprocess.run([sys.executable, "-c", MEMORY % (str(path), extra)], env=env,
                                                        check=True, capture_output=True,
                                                        text=True).stdout.split())
        growth[label] = after - before
        print("| %s | %d | %d | %.3f |" % (label, after - before, arrays // 1024, (after - before) / (arrays / 1024)))
    print("fields=(\"tof\",) against every field, peak growth: %.3f" % (growth['fields=("tof",)'] /
                                                                       growth["every field"]))


# The histogram as a user who wants it fast writes it: a bincount of each
# partition, summed.
HISTOGRAM = """
def tof_histogram(tof):
    import numpy, pandas
    return pandas.Series(numpy.bincount(tof.to_numpy().astype(numpy.int64) + 256, minlength=512))
"""
DASK_JOB = HISTOGRAM + """
import time, sys, distributed, numpy, pkt64.dask
c = distributed.Client(scheduler_file=%r)
c.wait_for_workers(%d)
paths = %r
t = time.perf_counter()
ev = pkt64.dask.read_events(paths, fields=("tof",))
h = ev.tof.map_partitions(tof_histogram, meta=(None, "i8")).compute().to_numpy().reshape(-1, 512).sum(axis=0)
print(time.perf_counter() - t)
c.close()
"""
# The same histogram of the same files in one process, without Dask.
LOCAL_JOB = HISTOGRAM + """
import time, numpy, pandas, pkt64
paths = %r
t = time.perf_counter()
h = sum(tof_histogram(pandas.Series(pkt64.read(p, threads=1, fields=("tof",)).events["tof"])).to_numpy()
        for p in paths)
print(time.perf_counter() - t)
"""


def bench_dask(args):
    paths = [str(make_data(10_000_000, "10m-%d.bin" % i)) for i in range(8)]
    for p in paths:  # into the page cache
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass
    print("\nDask: tof histogram over 8 files of 10M packets; single-threaded workers, each pinned to its own core")
    print("| workers | seconds | 1 worker / N workers |")
    print("|---|---|---|")
    results = {}
    for n in (1, 2, 4):
        info = DATA / "scheduler.json"
        if info.exists():
            info.unlink()
        env = dict(os.environ, PYTHONPATH=PYPATH)
        procs = [subprocess.Popen(["taskset", "-c", str(args.cpu), sys.executable, "-m",
                                   "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                   "--dashboard-address", ":0", "--scheduler-file", str(info)],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
        try:
            while not info.exists() or not info.stat().st_size:
                time.sleep(0.1)
            for w in range(n):
                procs.append(subprocess.Popen(["taskset", "-c", str(args.cpu + 1 + w), sys.executable, "-m",
                                               "distributed.cli.dask_worker", "--nthreads", "1", "--no-nanny",
                                               "--host", "127.0.0.1", "--scheduler-file", str(info)],
                                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            times = []
            for _ in range(args.rounds):
                out = subprocess.run(["taskset", "-c", str(args.cpu), sys.executable, "-c",
                                      DASK_JOB % (str(info), n, paths)], env=env, check=True,
                                     capture_output=True, text=True).stdout
                times.append(float(out.split()[-1]))
            results[n] = times
        finally:
            for p in procs:
                p.terminate()
            for p in procs:
                p.wait()
    for n, t in results.items():
        print("| %d | %s | %s |" % (n, summary(t), summary(ratios(results[1], t))))
    env = dict(os.environ, PYTHONPATH=PYPATH)
    local = [float(subprocess.run(["taskset", "-c", str(args.cpu + 1), sys.executable, "-c", LOCAL_JOB % paths],
                                  env=env, check=True, capture_output=True, text=True).stdout.split()[-1])
             for _ in range(args.rounds)]
    print("one process, pkt64.read and the same histogram, one core: %s s; 1 worker against it: %s" % (
        summary(local), summary(ratios(results[1], local))))


# pandas is imported, and a first frame made, before the clock starts: a
# user of frames has pandas at hand, and its first frame costs the same
# whatever it is made of.
TIME_FRAMES = """
import time, numpy, pandas, pkt64
pandas.DataFrame({"a": numpy.zeros(1)}, copy=False)
t = time.perf_counter(); f = pkt64.read_frames(%r%s); print(time.perf_counter() - t)
"""


def bench_frames(args, path):
    # read is timed in a process that has imported pandas too, for the same start.
    print("\npkt64.read_frames (pandas frames on the columns) against pkt64.read, 10M packets, same cores")
    print("| threads | frames (s) | read (s) | frames / read |")
    print("|---|---|---|---|")
    for t in (1, 8):
        cpus = cpus_of(t, args.cpu)
        f, r = alternate(args.rounds, [lambda: timed(TIME_FRAMES % (str(path), ", threads=%d" % t), PYPATH, cpus),
                                       lambda: timed("import pandas\n" + TIME_READ % (str(path), ", threads=%d" % t),
                                                     PYPATH, cpus)])
        print("| %d | %s | %s | %s |" % (t, summary(f), summary(r), summary(ratios(f, r))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cpu", type=int, default=int(os.environ.get("BENCH_CPU", "2")))
    ap.add_argument("--old", help="PYTHONPATH of an earlier build's package, for the threads=1 comparison")
    ap.add_argument("--skip-dask", action="store_true")
    ap.add_argument("--only", choices=["threads", "old", "memory", "frames", "dask", "records"],
                    help="one part alone")
    ap.add_argument("--small", type=pathlib.Path, help="the 10M-packet file to use (made when not given)")
    ap.add_argument("--big", type=pathlib.Path, help="the 100M-packet file to use (made when not given)")
    ap.add_argument("--pypath", help="PYTHONPATH of the package to time (that of build/release)")
    args = ap.parse_args()
    global PYPATH
    PYPATH = args.pypath or PYPATH
    print("cores: %d (the machine's); figures below are medians (ranges) over %d rounds" % (os.cpu_count(),
                                                                                           args.rounds))
    small = args.small or make_data(10_000_000, "10m.bin")
    want = (lambda part: args.only in (None, part))
    if want("records"):
        bench_records(args, small, args.big or make_data(100_000_000, "100m.bin"))
        if args.only:
            return
    if want("threads"):
        big = make_data(100_000_000, "100m.bin")
        bench_threads(args, big, "100M packets (800 MB, page cache)")
        bench_threads(args, small, "10M packets (80 MB, page cache)")
    if want("old"):
        bench_old(args, small)
    if want("memory"):
        bench_memory(small)
    if want("frames"):
        bench_frames(args, small)
    if want("dask") and not args.skip_dask:
        bench_dask(args)


if __name__ == "__main__":
    main()
