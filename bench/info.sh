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
source bench/lib.sh
rounds=${1:-21}
work=${BENCH_DIR:-build/bench-data}
cpus=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
threads=$(taskset -c "$cpus" nproc)
mkdir -p "$work"
bench_build
info=$bin/programs/pkt64info/pkt64info
bench_data 10000000 "$work/10m.bin"
bench_data 40000000 "$work/40m.bin"

cat "$work/10m.bin" >/dev/null # into the page cache
"$info" "$work/10m.bin" >/dev/null
ti=() tc=() ratios=()
for ((r = 0; r < rounds; ++r)); do
    bench_time ti "taskset -c $cpus $info --threads $threads $work/10m.bin >/dev/null"
    bench_time tc "taskset -c $cpus cat $work/10m.bin >/dev/null"
done
bench_ratios ratios ti tc
echo "10,000,000 packets from the page cache, $rounds rounds, cores $cpus ($threads threads):"
echo "  pkt64info (s):             $(bench_summary 4 "${ti[@]}")"
echo "  cat FILE > /dev/null (s):  $(bench_summary 4 "${tc[@]}")"
echo "  pkt64info / cat:           $(bench_summary 4 "${ratios[@]}")"

for f in 10m 40m; do
    cat "$work/$f.bin" >/dev/null
    kib=$(/usr/bin/time -f %M taskset -c "$cpus" "$info" --threads "$threads" "$work/$f.bin" 2>&1 >/dev/null)
    echo "  peak resident, $f packets: $kib KiB"
done
