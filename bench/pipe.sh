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
rounds=${1:-21}
work=${BENCH_DIR:-build/bench-data}
cpus=${BENCH_CPUS:-$(($(nproc) - 2)),$(($(nproc) - 1))}
mkdir -p "$work"

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release
dump=${PKT64DUMP:-$bin/programs/pkt64dump/pkt64dump}
[[ -s $work/10m.bin ]] || "$bin/bench/pkt64mkdata" 10000000 "$work/10m.bin"
[[ -s $work/1m.bin ]] || "$bin/bench/pkt64mkdata" 1000000 "$work/1m.bin"

# The pipe must give what the file gives.
cmp <("$dump" "$work/1m.bin") <(cat "$work/1m.bin" | "$dump" /dev/stdin)

pin="taskset -c $cpus"
file_cmd="$pin $dump $work/10m.bin >/dev/null"
pipe_cmd="$pin bash -c 'cat $work/10m.bin | $dump /dev/stdin >/dev/null'"
t_file=() t_pipe=() ratios=()
cat "$work/10m.bin" >/dev/null  # into the page cache
for ((r = 0; r < rounds; ++r)); do
    t0=$EPOCHREALTIME
    bash -c "$file_cmd"
    t1=$EPOCHREALTIME
    bash -c "$pipe_cmd"
    t2=$EPOCHREALTIME
    t_file+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
    t_pipe+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.4f", b - a }')")
    ratios+=("$(awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "%.4f", (c - b) / (b - a) }')")
done

# median (min to max) of the arguments
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f (%.3f to %.3f)", m, v[1], v[NR] }'; }

echo "10,000,000 packets, $rounds alternated rounds, both commands pinned to CPUs $cpus; median (range):"
echo
echo "| command | seconds |"
echo "|---|---|"
echo "| \`pkt64dump FILE > /dev/null\` | $(stats "${t_file[@]}") |"
echo "| \`cat FILE \\| pkt64dump /dev/stdin > /dev/null\` | $(stats "${t_pipe[@]}") |"
echo "| ratio pipe / file, per round | $(stats "${ratios[@]}") |"

if command -v valgrind >/dev/null; then
    ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$dump" "$work/1m.bin" 2>&1 >/dev/null |
        awk '/Collected/ { print $NF }')
    echo
    awk -v ir="$ir" 'BEGIN { printf "Instructions per packet (callgrind, whole run, 1,000,000 packets, a regular file): %.1f\n", ir / 1000000 }'
fi
