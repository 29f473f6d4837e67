#!/usr/bin/env bash
# Benchmark of pkt64info: bench/info.sh [rounds]
#
# Builds the release preset and the 10-million-packet file of bench/run.sh
# (80 MB), reads it into the page cache, then times round after round
#   pkt64info FILE > /dev/null    (the parallel scan and summary, one thread a core)
#   cat FILE > /dev/null
# one after the other, both pinned with taskset to the same cores
# (BENCH_CPUS, a taskset list, by default every core this shell may use;
# pkt64info is given as many threads as the list holds). The ratio of the
# two is taken within each round and reported as the median and the range.
# Then peak resident memory (GNU time) for 10 and 40 million packets, which
# must not grow with the file.
# Needs bash 5, taskset and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-21}
work=${BENCH_DIR:-build/bench-data}
cpus=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
threads=$(taskset -c "$cpus" nproc)
mkdir -p "$work"
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release
info=$bin/programs/pkt64info/pkt64info
[[ -s $work/10m.bin ]] || "$bin/bench/pkt64mkdata" 10000000 "$work/10m.bin"
[[ -s $work/40m.bin ]] || "$bin/bench/pkt64mkdata" 40000000 "$work/40m.bin"

cat "$work/10m.bin" >/dev/null # into the page cache
"$info" "$work/10m.bin" >/dev/null
ti=() tc=() ratios=()
for ((r = 0; r < rounds; ++r)); do
    t0=$EPOCHREALTIME
    taskset -c "$cpus" "$info" --threads "$threads" "$work/10m.bin" >/dev/null
    t1=$EPOCHREALTIME
    taskset -c "$cpus" cat "$work/10m.bin" >/dev/null
    t2=$EPOCHREALTIME
    ti+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
    tc+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.4f", b - a }')")
    ratios+=("$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.4f", (b - a) / (c - b) }')")
done
summary() { sort -g | awk '{ v[NR] = $1 } END { printf "median %s, range %s to %s", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "10,000,000 packets from the page cache, $rounds rounds, cores $cpus ($threads threads):"
echo "  pkt64info (s):             $(printf '%s\n' "${ti[@]}" | summary)"
echo "  cat FILE > /dev/null (s):  $(printf '%s\n' "${tc[@]}" | summary)"
echo "  pkt64info / cat:           $(printf '%s\n' "${ratios[@]}" | summary)"

for f in 10m 40m; do
    cat "$work/$f.bin" >/dev/null
    kib=$(/usr/bin/time -f %M taskset -c "$cpus" "$info" --threads "$threads" "$work/$f.bin" 2>&1 >/dev/null)
    echo "  peak resident, $f packets: $kib KiB"
done
