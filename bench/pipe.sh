#!/usr/bin/env bash
# Pipes against files, one command: bench/pipe.sh [rounds]
#
# Builds the release preset and the 10-million-packet file of bench/run.sh,
# then times, round after round, each command once a round in turn:
#   file:  pkt64dump FILE > /dev/null
#   pipe:  cat FILE | pkt64dump /dev/stdin > /dev/null
# both pinned with taskset to the same two cores (BENCH_CPUS, by default the
# last two), and reports each one's seconds and the per-round ratio pipe /
# file as the median and the range over the rounds. Then (with valgrind)
# instructions per packet of pkt64dump on a regular file of 1,000,000
# packets, whole run. PKT64DUMP names another build's pkt64dump to measure
# instead of the release preset's.
# Needs bash 5 and taskset; valgrind where present.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${1:-21}
work=${BENCH_DIR:-build/bench-data}
cpus=${BENCH_CPUS:-$(($(nproc) - 2)),$(($(nproc) - 1))}
mkdir -p "$work"

bench_build
dump=${PKT64DUMP:-$bin/programs/pkt64dump/pkt64dump}
bench_data 10000000 "$work/10m.bin"
bench_data 1000000 "$work/1m.bin"

# The pipe must give what the file gives.
cmp <("$dump" "$work/1m.bin") <(cat "$work/1m.bin" | "$dump" /dev/stdin)

pin="taskset -c $cpus"
file_cmd="$pin $dump $work/10m.bin >/dev/null"
pipe_cmd="$pin bash -c 'cat $work/10m.bin | $dump /dev/stdin >/dev/null'"
t_file=() t_pipe=() ratios=()
cat "$work/10m.bin" >/dev/null  # into the page cache
for ((r = 0; r < rounds; ++r)); do
    bench_time t_file "$file_cmd"
    bench_time t_pipe "$pipe_cmd"
done
bench_ratios ratios t_pipe t_file

echo "10,000,000 packets, $rounds alternated rounds, both commands pinned to CPUs $cpus; median (range):"
echo
echo "| command | seconds |"
echo "|---|---|"
echo "| \`pkt64dump FILE > /dev/null\` | $(bench_stats 3 "${t_file[@]}") |"
echo "| \`cat FILE \\| pkt64dump /dev/stdin > /dev/null\` | $(bench_stats 3 "${t_pipe[@]}") |"
echo "| ratio pipe / file, per round | $(bench_stats 3 "${ratios[@]}") |"

if command -v valgrind >/dev/null; then
    echo
    echo "Instructions per packet (callgrind, whole run, 1,000,000 packets, a regular file):" \
        "$(bench_instructions "$dump" "$work/1m.bin" 1000000)"
fi
