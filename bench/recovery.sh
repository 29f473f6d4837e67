#!/usr/bin/env bash
# Benchmark of recovery on damaged files: bench/recovery.sh [rounds]
#
# Builds the release preset and, from pkt64mkdata's data and
# bench/damage.py, these files (BENCH_BIG_MB and BENCH_EVERY_MB set the
# sizes, in MB of packets):
#   clean      1 GB (125,000,000 packets), undamaged
#   gaps       the same with 1000 gaps in its first MB (every packet after
#              them 4 bytes from 8-byte alignment)
#   every      100 MB with a gap every 200 bytes (500,000 gaps)
#   random     1 GB of random bytes, not one packet in sync
# reads each into the page cache, then times `pkt64info --threads T FILE`
# for each T of BENCH_THREADS (default 1 4 8), round after round, every
# command once a round, in turn, all pinned with taskset to the same cores
# (BENCH_CPUS, a taskset list; by default the first 7 this shell may use).
# Reported: the median and range of the time, of its ratio to one thread
# within each round, and of `random` to `clean` at the same threads; then,
# once each, peak resident memory (GNU time) and the bytes read (rchar,
# which the kernel adds to the parent's when a child is reaped).
# BENCH_BASE, another pkt64info (a build of an earlier commit), is timed
# beside this tree's, alternated with it in every round.
# Needs bash 5, taskset, GNU time (/usr/bin/time) and /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${1:-5}
work=${BENCH_DIR:-build/bench-data}
big_mb=${BENCH_BIG_MB:-1000}
every_mb=${BENCH_EVERY_MB:-100}
read -ra threads_list <<<"${BENCH_THREADS:-1 4 8}"
if [[ -n ${BENCH_CPUS:-} ]]; then
    cpus=$BENCH_CPUS
else
    cpus=$(/usr/bin/python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:7])))')
fi
mkdir -p "$work"
bench_build
bins=("$bin/programs/pkt64info/pkt64info")
names=(this)
if [[ -n ${BENCH_BASE:-} ]]; then
    bins+=("$BENCH_BASE")
    names+=(base)
fi

big=$((big_mb * 125000)) every=$((every_mb * 125000))
bench_data "$big" "$work/clean-$big_mb.bin"
bench_data "$every" "$work/clean-$every_mb.bin"
[[ -s $work/gaps-$big_mb.bin ]] || /usr/bin/python3 bench/damage.py gaps "$work/clean-$big_mb.bin" "$work/gaps-$big_mb.bin" 1000 1000000
[[ -s $work/every-$every_mb.bin ]] || /usr/bin/python3 bench/damage.py every "$work/clean-$every_mb.bin" "$work/every-$every_mb.bin" 200
[[ -s $work/random-$big_mb.bin ]] || /usr/bin/python3 bench/damage.py random "$work/random-$big_mb.bin" $((big_mb * 1000000))
files=(clean gaps every random)
path_of() { case $1 in every) echo "$work/every-$every_mb.bin" ;; *) echo "$work/$1-$big_mb.bin" ;; esac }

for f in "${files[@]}"; do cat "$(path_of "$f")" >/dev/null; done
# Every time in arrays named t_<binary>_<file>_<threads>.
for ((r = 0; r < rounds; ++r)); do
    for f in "${files[@]}"; do
        for t in "${threads_list[@]}"; do
            for i in "${!bins[@]}"; do
                declare -ga "t_${names[i]}_${f}_$t"
                bench_time "t_${names[i]}_${f}_$t" \
                    "taskset -c $cpus ${bins[i]} --threads $t $(path_of "$f") >/dev/null || true"
            done
        done
    done
done

echo "pkt64info --threads T, $rounds rounds, cores $cpus; seconds, and the ratio to one thread, round by round:"
ratio=()
for f in "${files[@]}"; do
    p=$(path_of "$f")
    echo "$f ($(stat -c %s "$p") bytes):"
    for i in "${!bins[@]}"; do
        for t in "${threads_list[@]}"; do
            n="t_${names[i]}_${f}_$t"
            ref="t_${names[i]}_${f}_${threads_list[0]}"
            declare -n times=$n
            bench_ratios ratio "$n" "$ref"
            line="  ${names[i]}, threads $t: $(bench_stats 4 "${times[@]}") s"
            [[ $t == "${threads_list[0]}" ]] || line+=", / threads ${threads_list[0]}: $(bench_stats 3 "${ratio[@]}")"
            if [[ $f == random ]]; then
                bench_ratios ratio "$n" "t_${names[i]}_clean_$t"
                line+=", / clean: $(bench_stats 3 "${ratio[@]}")"
            fi
            echo "$line"
            unset -n times
        done
    done
done

echo "peak resident (KiB) and bytes read (rchar), one run each:"
for f in "${files[@]}"; do
    p=$(path_of "$f")
    for i in "${!bins[@]}"; do
        for t in "${threads_list[@]}"; do
            kib=$({ /usr/bin/time -f %M taskset -c "$cpus" "${bins[i]}" --threads "$t" "$p" 2>&1 >/dev/null || true; } |
                tail -n 1)
            read_bytes=$(bash -c '"$@" >/dev/null 2>&1; sed -n "s/^rchar: //p" /proc/$$/io' _ \
                taskset -c "$cpus" "${bins[i]}" --threads "$t" "$p")
            echo "  $f, ${names[i]}, threads $t: $kib KiB, read $read_bytes bytes"
        done
    done
done
