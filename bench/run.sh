#!/usr/bin/env bash
# Benchmark of pkt64dump, one command: bench/run.sh [rounds]
#
# Builds the release preset, makes deterministic packet files with
# pkt64mkdata, checks that pkt64dump and the straightforward reference
# dumper print the same bytes, then times these commands round after round
# on the same 10-million-packet file, each round running every command once
# in turn, each pinned with taskset to one core (BENCH_CPU, by default the
# last one; the reader of a pipe to the core before it):
#   to /dev/null:      pkt64dump, the reference, od -An -v -tx4 -w8, xxd,
#                      and cat of the finished dump text;
#   through a pipe:    pkt64dump | wc -c and cat of the dump text | wc -c.
# A ratio of two commands is taken in each round, between runs made moments
# apart, and reported as the median and the range over the rounds. Then peak
# resident memory for a 1 MiB and an 80 MB input, and (with valgrind)
# instructions per packet on a 1-million-packet file, whole run.
# Needs bash 5, GNU time (/usr/bin/time), taskset; od, xxd and valgrind
# where present.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${1:-11}
work=${BENCH_DIR:-build/bench-data}
cpu=${BENCH_CPU:-$(($(nproc) - 1))}
reader_cpu=$((cpu > 0 ? cpu - 1 : 0))
mkdir -p "$work"

bench_build
dump=$bin/programs/pkt64dump/pkt64dump
ref=$bin/bench/pkt64refdump

bench_data 10000000 "$work/10m.bin"
bench_data 1000000 "$work/1m.bin"
bench_data 131072 "$work/1mb.bin" # 1 MiB
"$ref" "$work/10m.bin" >"$work/10m.txt"
"$dump" "$work/10m.bin" | cmp - "$work/10m.txt"
echo "pkt64dump and the reference print the same $(stat -c %s "$work/10m.txt") bytes for 10,000,000 packets"

pin="taskset -c $cpu"
pin_reader="taskset -c $reader_cpu"
names=() cmds=()
add() { names+=("$1"); cmds+=("$2"); }
add dump "$pin $dump $work/10m.bin >/dev/null"
add ref "$pin $ref $work/10m.bin >/dev/null"
command -v od >/dev/null && add od "$pin od -An -v -tx4 -w8 $work/10m.bin >/dev/null"
command -v xxd >/dev/null && add xxd "$pin xxd $work/10m.bin >/dev/null"
add cat "$pin cat $work/10m.txt >/dev/null"
add dump_pipe "$pin $dump $work/10m.bin | $pin_reader wc -c >/dev/null"
add cat_pipe "$pin cat $work/10m.txt | $pin_reader wc -c >/dev/null"

# The times of command NAME, round by round, in the array times_NAME.
for n in "${names[@]}"; do declare -a "times_$n=()"; done
for ((r = 0; r < rounds; ++r)); do
    for i in "${!cmds[@]}"; do bench_time "times_${names[$i]}" "${cmds[$i]}"; done
done

echo
echo "Wall time in seconds, median (range), $rounds rounds, 10,000,000 packets (80 MB in), pinned to CPU $cpu:"
echo
echo "| command | seconds |"
echo "|---|---|"
declare -A label=([dump]="pkt64dump > /dev/null" [ref]="reference > /dev/null" [od]="od -An -v -tx4 -w8 > /dev/null"
    [xxd]="xxd > /dev/null" [cat]="cat dump text > /dev/null" [dump_pipe]="pkt64dump | wc -c"
    [cat_pipe]="cat dump text | wc -c")
for n in "${names[@]}"; do
    declare -n t=times_$n
    printf '| %s | %s |\n' "${label[$n]}" "$(bench_stats 3 "${t[@]}")"
done

echo
echo "| ratio, per round | median (range) |"
echo "|---|---|"
# A row for each pair of commands that both ran.
row() {
    [[ -v times_$2 && -v times_$3 ]] || return 0
    local ratios=()
    bench_ratios ratios "times_$2" "times_$3"
    printf '| %s | %s |\n' "$1" "$(bench_stats 3 "${ratios[@]}")"
}
row "reference / pkt64dump (to /dev/null)" ref dump
row "od / pkt64dump (to /dev/null)" od dump
row "xxd / pkt64dump (to /dev/null)" xxd dump
row "pkt64dump / cat of the text (to /dev/null)" dump cat
row "pkt64dump / cat of the text (pipe into wc -c)" dump_pipe cat_pipe

echo
echo "| input | peak resident memory (KiB) |"
echo "|---|---|"
for f in 1mb 10m; do
    kib=$( { /usr/bin/time -f %M "$dump" "$work/$f.bin" >/dev/null; } 2>&1)
    printf '| %s (%s bytes) | %s |\n' "$f.bin" "$(stat -c %s "$work/$f.bin")" "$kib"
done

if command -v valgrind >/dev/null; then
    echo
    echo "Instructions per packet (callgrind, whole run, 1,000,000 packets): $(bench_instructions "$dump" "$work/1m.bin" 1000000)"
fi
