#!/usr/bin/env bash
# Benchmark of pkt64dump, one command: bench/run.sh [rounds]
#
# Builds the release preset, makes deterministic packet files with
# pkt64mkdata, checks that pkt64dump and the straightforward reference
# dumper print the same bytes, then times, alternating the commands round by
# round on the same 10-million-packet file:
#   to /dev/null:      pkt64dump, the reference, od -An -v -tx4 -w8, xxd,
#                      and cat of the finished dump text;
#   through a pipe:    pkt64dump | wc -c and cat of the dump text | wc -c.
# It reports the median wall time of each, the ratios the performance
# targets speak of, peak resident memory for a 1 MB and an 80 MB input, and
# (with valgrind) instructions per packet on a 1-million-packet file.
# Needs bash 5, GNU time (/usr/bin/time); od, xxd and valgrind where present.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-9}
work=${BENCH_DIR:-build/bench-data}
mkdir -p "$work"

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release
dump=$bin/reader/pkt64dump
ref=$bin/bench/pkt64refdump
mk=$bin/bench/pkt64mkdata

[[ -s $work/10m.bin ]] || "$mk" 10000000 "$work/10m.bin"
[[ -s $work/1m.bin ]] || "$mk" 1000000 "$work/1m.bin"
[[ -s $work/1mb.bin ]] || "$mk" 131072 "$work/1mb.bin"   # 1 MiB
"$dump" "$work/10m.bin" >"$work/10m.txt"
"$ref" "$work/10m.bin" | cmp - "$work/10m.txt"
echo "pkt64dump and the reference print the same $(stat -c %s "$work/10m.txt") bytes for 10,000,000 packets"

names=() cmds=()
add() { names+=("$1"); cmds+=("$2"); }
add "pkt64dump > /dev/null" "$dump $work/10m.bin >/dev/null"
add "reference > /dev/null" "$ref $work/10m.bin >/dev/null"
command -v od >/dev/null && add "od -An -v -tx4 -w8 > /dev/null" "od -An -v -tx4 -w8 $work/10m.bin >/dev/null"
command -v xxd >/dev/null && add "xxd > /dev/null" "xxd $work/10m.bin >/dev/null"
add "cat dump text > /dev/null" "cat $work/10m.txt >/dev/null"
add "pkt64dump | wc -c" "$dump $work/10m.bin | wc -c >/dev/null"
add "cat dump text | wc -c" "cat $work/10m.txt | wc -c >/dev/null"

declare -A times
for ((r = 0; r < rounds; ++r)); do
    for i in "${!cmds[@]}"; do
        t0=$EPOCHREALTIME
        bash -c "${cmds[$i]}"
        t1=$EPOCHREALTIME
        times[$i]+="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f ", b - a }')"
    done
done

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A med
echo
echo "Median wall time of $rounds alternating rounds, 10,000,000 packets (80 MB in):"
echo
echo "| command | median (s) |"
echo "|---|---|"
for i in "${!cmds[@]}"; do
    med[${names[$i]}]=$(median "${times[$i]}")
    printf '| %s | %s |\n' "${names[$i]}" "${med[${names[$i]}]}"
done

ratio() { awk -v a="$2" -v b="$3" -v what="$1" 'BEGIN { printf "| %s | %.2f |\n", what, a / b }'; }
echo
echo "| ratio of medians | value |"
echo "|---|---|"
ratio "reference / pkt64dump (to /dev/null)" "${med[reference > /dev/null]}" "${med[pkt64dump > /dev/null]}"
[[ -n ${med[od -An -v -tx4 -w8 > /dev/null]:-} ]] &&
    ratio "od / pkt64dump (to /dev/null)" "${med[od -An -v -tx4 -w8 > /dev/null]}" "${med[pkt64dump > /dev/null]}"
[[ -n ${med[xxd > /dev/null]:-} ]] &&
    ratio "xxd / pkt64dump (to /dev/null)" "${med[xxd > /dev/null]}" "${med[pkt64dump > /dev/null]}"
ratio "pkt64dump / cat of the text (to /dev/null)" "${med[pkt64dump > /dev/null]}" "${med[cat dump text > /dev/null]}"
ratio "pkt64dump / cat of the text (pipe into wc -c)" "${med[pkt64dump | wc -c]}" "${med[cat dump text | wc -c]}"

echo
echo "| input | peak resident memory (KiB) |"
echo "|---|---|"
for f in 1mb 10m; do
    kib=$( { /usr/bin/time -f %M "$dump" "$work/$f.bin" >/dev/null; } 2>&1 )
    printf '| %s (%s bytes) | %s |\n' "$f.bin" "$(stat -c %s "$work/$f.bin")" "$kib"
done

if command -v valgrind >/dev/null; then
    ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$dump" "$work/1m.bin" 2>&1 >/dev/null |
        awk '/Collected/ { print $NF }')
    echo
    awk -v ir="$ir" 'BEGIN { printf "Instructions per packet (callgrind, whole run, 1,000,000 packets): %.0f\n", ir / 1000000 }'
fi
