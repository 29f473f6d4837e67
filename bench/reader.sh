#!/usr/bin/env bash
# Benchmark of the library's reader and column decoder: bench/reader.sh [rounds]
#
# Builds the release preset and the 10-million-packet file of bench/run.sh,
# then reports:
#   in memory (Google Benchmark, pinned to one core): packets per second of
#     a loop of decode_event into EventFields and of decode_columns, in
#     batches of 8192 packets, and their ratio;
#   from the page cache: pkt64readcols (the reader plus decode_columns
#     over the whole file) against cat FILE > /dev/null, alternated round by
#     round on one core: the median ratio and its range.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${1:-21}
work=${BENCH_DIR:-build/bench-data}
cpu=${BENCH_CPU:-1}
mkdir -p "$work"
bench_build
bench_data 10000000 "$work/10m.bin"

echo "In memory, 10,000,000 packets, batches of 8192 (median of 5 repetitions):"
# CSV rows: name, iterations, real_time, cpu_time, time_unit, bytes_per_second, items_per_second, ...
taskset -c "$cpu" "$bin/bench/pkt64colbench" "$work/10m.bin" --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median/ { name = $1; gsub(/"|_median/, "", name); ips[name] = $7 }
             END { for (k in ips) printf "  %-30s %4.0f M packets/s\n", k, ips[k] / 1e6
                   printf "  decode_columns / decode_event: %.2f\n", ips["decode_columns"] / ips["decode_event into EventFields"] }'

cat "$work/10m.bin" >/dev/null  # into the page cache
t_cols=() t_cat=() ratios=()
for ((r = 0; r < rounds; ++r)); do
    bench_time t_cols "taskset -c $cpu $bin/bench/pkt64readcols $work/10m.bin >/dev/null"
    bench_time t_cat "taskset -c $cpu cat $work/10m.bin >/dev/null"
done
bench_ratios ratios t_cols t_cat
echo "Reader + decode_columns / cat FILE > /dev/null, $rounds rounds: $(bench_summary 2 "${ratios[@]}")"
