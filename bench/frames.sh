#!/usr/bin/env bash
# Benchmark of time frames: bench/frames.sh [rounds]
#
# Builds the release preset and three simulated runs of pkt64mkrun (an
# elapsed-time tag a millisecond, 216 events a millisecond on average):
# 600 s, 130 million packets (1.04 GB); 300 s, half of it; and 600 s with
# twice the events (2.08 GB). The 600-s run is read into the page cache, then round after round, one after the other and
# all pinned with taskset to the same cores (BENCH_CPUS, a taskset list, by
# default every core this shell may use; each is given as many threads as
# the list holds):
#   pkt64info FILE                  the scan and the summary
#   pkt64info --frames 1000 FILE    the same, and 1-s frames from the same blocks
#   pkt64frames 1000 FILE           the scan and count_frames alone
# The ratio of each to the first is taken within each round and reported as
# the median and the range. Then the peak resident memory (GNU time) of each
# at every size, on one thread (on several, the C library's arenas for the
# threads that allocate make it vary by 5 % from run to run), the median
# and range of 11 runs: with twice the events it must not grow, and with
# twice the time only by the frames' rows, about 150 bytes a frame.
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
frames=$bin/bench/pkt64frames
[[ -s $work/run600.bin ]] || "$bin/bench/pkt64mkrun" 600000 216 "$work/run600.bin"
[[ -s $work/run300.bin ]] || "$bin/bench/pkt64mkrun" 300000 216 "$work/run300.bin"
[[ -s $work/dense600.bin ]] || "$bin/bench/pkt64mkrun" 600000 432 "$work/dense600.bin"
big=$work/run600.bin

cat "$big" >/dev/null # into the page cache
"$info" "$big" >/dev/null
ti=() tf=() tl=() rf=() rl=()
for ((r = 0; r < rounds; ++r)); do
    bench_time ti "taskset -c $cpus $info --threads $threads $big >/dev/null"
    bench_time tf "taskset -c $cpus $info --threads $threads --frames 1000 $big >/dev/null"
    bench_time tl "taskset -c $cpus $frames 1000 $big $threads >/dev/null"
done
bench_ratios rf tf ti
bench_ratios rl tl ti
echo "600 s, 130,014,443 packets from the page cache, $rounds rounds, cores $cpus ($threads threads):"
echo "  pkt64info (s):                        $(bench_summary 4 "${ti[@]}")"
echo "  pkt64info --frames 1000 (s):          $(bench_summary 4 "${tf[@]}")"
echo "  pkt64frames 1000 (s):                 $(bench_summary 4 "${tl[@]}")"
echo "  pkt64info --frames 1000 / pkt64info:  $(bench_summary 4 "${rf[@]}")"
echo "  pkt64frames 1000 / pkt64info:         $(bench_summary 4 "${rl[@]}")"

# Peak resident memory, the median of 11 runs at each size.
peak() {
    local k=() i
    for ((i = 0; i < 11; ++i)); do
        k+=("$(/usr/bin/time -f %M taskset -c "$cpus" "$@" 2>&1 >/dev/null)")
    done
    bench_median_range 0 '%s KiB (%s to %s)' "${k[@]}"
}
cpu1=${cpus%%[,-]*}
for f in run300 run600 dense600; do
    cat "$work/$f.bin" >/dev/null
    echo "  peak resident, $f, one thread (core $cpu1):"
    echo "    pkt64info:                $(cpus=$cpu1 peak "$info" --threads 1 "$work/$f.bin")"
    echo "    pkt64info --frames 1000:  $(cpus=$cpu1 peak "$info" --threads 1 --frames 1000 "$work/$f.bin")"
    echo "    pkt64frames 1000:         $(cpus=$cpu1 peak "$frames" 1000 "$work/$f.bin" 1)"
done
