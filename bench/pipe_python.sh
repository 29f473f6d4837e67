#!/usr/bin/env bash
# pkt64.iter_read through a pipe against the file itself: bench/pipe_python.sh [rounds]
#
# Builds the release preset, with its Python module, and reads the
# 10-million-packet file of bench/run.sh batch by batch, round after round:
# once from the file, once from /dev/stdin fed by cat, the reader pinned to
# one core (BENCH_CPU) and cat to the next; the ratio is taken within each
# round and reported as the median and the range. PYTHONPATH may name
# another build's package, to compare builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${1:-15}
cpu=${BENCH_CPU:-5}
work=${BENCH_DIR:-build/bench-data}
file=$work/10m.bin
mkdir -p "$work"
bench_build
export PYTHONPATH=${PYTHONPATH:-$PWD/$bin/python}
bench_data 10000000 "$file"
code='import sys, time, pkt64
t = time.perf_counter()
for b in pkt64.iter_read(sys.argv[1]): pass
print(time.perf_counter() - t)'
cat "$file" >/dev/null
# The times Python measures itself, without the interpreter's start.
t_file=() t_pipe=() ratios=()
for ((i = 0; i < rounds; i++)); do
    t_file+=("$(taskset -c "$cpu" /usr/bin/python3 -c "$code" "$file")")
    t_pipe+=("$(taskset -c $((cpu + 1)) cat "$file" | taskset -c "$cpu" /usr/bin/python3 -c "$code" /dev/stdin)")
done
bench_ratios ratios t_pipe t_file
echo "iter_read, 10,000,000 packets, $rounds rounds"
echo "  from the file (s):          $(bench_summary 4 "${t_file[@]}")"
echo "  from /dev/stdin, cat (s):   $(bench_summary 4 "${t_pipe[@]}")"
echo "  pipe / file, per round:     $(bench_summary 4 "${ratios[@]}")"
