#!/usr/bin/env bash
# Benchmark of pkt64info with a fresh index: bench/info_index.sh [rounds] [FILE]
#
# Builds the release preset; FILE is by default the 100-million-packet file
# of pkt64mkdata (800 MB), made under BENCH_DIR. The file is linked twice
# into BENCH_DIR/info-index/ (the same bytes, one copy in the page cache):
# with.bin gets an index from pkt64index, without.bin none. Then, round
# after round, pinned with taskset to BENCH_CPUS (a taskset list, by default
# every core this shell may use; as many threads as it holds):
#   pkt64info with.bin      (the report from the index)
#   pkt64info without.bin   (the scan and the summary of every packet)
# and the same with --frames 536870912 (one frame: served by the index) and
# --frames 1000 (a frame's edge inside checkpoints: the file is read once).
# Median and range of each, and of the ratio within each round. Last, with
# strace, the bytes each report reads through read and pread.
# Needs bash 5, taskset, strace and a file system with hard links.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
rounds=${1:-21}
work=${BENCH_DIR:-build/bench-data}
cpus=${BENCH_CPUS:-$(taskset -pc $$ | sed 's/.*: //')}
threads=$(taskset -c "$cpus" nproc)
mkdir -p "$work/info-index"
bench_build
info=$bin/programs/pkt64info/pkt64info
file=${2:-$work/100m.bin}
[[ -n ${2:-} ]] || bench_data 100000000 "$file"
with=$work/info-index/with.bin without=$work/info-index/without.bin
rm -f "$with" "$without" "$with.pkt64i"
ln "$file" "$with"
ln "$file" "$without"
"$bin/programs/pkt64index/pkt64index" "$with"
cat "$file" >/dev/null # into the page cache
echo "$(stat -c %s "$file") bytes, index $(stat -c %s "$with.pkt64i") bytes; $rounds rounds, cores $cpus ($threads threads):"
for opts in "" "--frames 536870912" "--frames 1000"; do
    tw=() to=() ratios=()
    "$info" $opts "$with" >/dev/null
    for ((r = 0; r < rounds; ++r)); do
        bench_time tw "taskset -c $cpus $info --threads $threads $opts $with >/dev/null"
        bench_time to "taskset -c $cpus $info --threads $threads $opts $without >/dev/null"
    done
    bench_ratios ratios tw to
    echo "pkt64info ${opts:-(the report)}:"
    echo "  fresh index (s):     $(bench_summary 4 "${tw[@]}")"
    echo "  no index (s):        $(bench_summary 4 "${to[@]}")"
    echo "  index / no index:    $(bench_summary 4 "${ratios[@]}")"
done
for f in "$with" "$without"; do
    strace -f -e trace=read,pread64,readv,preadv,preadv2 -o "$work/info-index/strace.txt" "$info" "$f" >/dev/null
    echo "bytes read by pkt64info $(basename "$f") (all files, the program's own too): $(
        awk -F'= ' '/^[0-9]+ +((read|pread64|readv|preadv|preadv2)\(|<\.\.\. (read|pread64|readv|preadv|preadv2) resumed>)/ &&
            $NF ~ /^[0-9]+$/ { s += $NF } END { print s }' \
            "$work/info-index/strace.txt")"
done
