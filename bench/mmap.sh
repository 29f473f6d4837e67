#!/usr/bin/env bash
# Benchmark of the parallel passes reading a file from its map against an
# earlier build that reads it by offset (pread):
#   bench/mmap.sh OLD_BUILD [FILE] [rounds]
# OLD_BUILD is the build folder of the earlier tree (its release preset,
# with the Python package; OLD_SRC its source, by default OLD_BUILD/../..);
# this tree's release build is the new one. FILE
# (by default a 100-million-packet file of bench_data, 800 MB) is read into
# the page cache first; it must have no FILE.pkt64i beside it. Each round
# runs, pinned with taskset and one after the other:
#   pkt64passes FILE 7 (bench/passes.cpp, built against each library) on 7
#     cores (BENCH_CPUS7): the scan and decode_range into columns, the mean
#     of its rounds after the first (which touches the columns first);
#   pkt64.read(FILE, threads=7) in the old and the new package, on the 7
#     cores, timed inside the process, after one read to warm up;
#   pkt64info FILE (old and new) and cat FILE > /dev/null on 1 core
#     (BENCH_CPU1) and on the 7 cores, pkt64info with as many threads.
# Reports the median and range of each time and of each ratio within a
# round. Needs bash 5 and taskset.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
old=${1:?OLD_BUILD}
file=${2:-}
rounds=${3:-9}
cpus7=${BENCH_CPUS7:-8-14}
cpu1=${BENCH_CPU1:-7}
bench_build
if [[ -z $file ]]; then
    file=${BENCH_DIR:-build/bench-data}/100m.bin
    mkdir -p "$(dirname "$file")"
    bench_data 100000000 "$file"
fi
[[ ! -e $file.pkt64i ]] || { echo "$file.pkt64i is there: the index would be read" >&2; exit 1; }
cat "$file" >/dev/null
old_src=${OLD_SRC:-$old/../..}
passes_old=$old/pkt64passes-old
"${CXX:-c++}" -O2 -std=c++20 -I"$old_src/lib/include" bench/passes.cpp "$old/lib/libpkt64.a" -pthread -o "$passes_old"
passes() { taskset -c "$cpus7" "$1" "$file" 7 4 | awk 'NR > 1 { t += $3; n++ } END { printf "%.4f", t / n }'; }
py='import sys, time, pkt64
pkt64.read(sys.argv[1], threads=7)
t = time.perf_counter(); pkt64.read(sys.argv[1], threads=7); print(f"{time.perf_counter() - t:.4f}")'
cpo=() cpn=() pyo=() pyn=() i1o=() i1n=() c1=() i7o=() i7n=() c7=()
for ((r = 0; r < rounds; ++r)); do
    cpo+=("$(passes "$passes_old")")
    cpn+=("$(passes "$bin/bench/pkt64passes")")
    pyo+=("$(PYTHONPATH=$old/python taskset -c "$cpus7" /usr/bin/python3 -c "$py" "$file")")
    pyn+=("$(PYTHONPATH=$bin/python taskset -c "$cpus7" /usr/bin/python3 -c "$py" "$file")")
    bench_time i1o "taskset -c $cpu1 $old/programs/pkt64info/pkt64info --threads 1 $file >/dev/null"
    bench_time i1n "taskset -c $cpu1 $bin/programs/pkt64info/pkt64info --threads 1 $file >/dev/null"
    bench_time c1 "taskset -c $cpu1 cat $file >/dev/null"
    bench_time i7o "taskset -c $cpus7 $old/programs/pkt64info/pkt64info --threads 7 $file >/dev/null"
    bench_time i7n "taskset -c $cpus7 $bin/programs/pkt64info/pkt64info --threads 7 $file >/dev/null"
    bench_time c7 "taskset -c $cpus7 cat $file >/dev/null"
done
cpr=() pyr=() r1o=() r1n=() r7o=() r7n=()
bench_ratios cpr cpn cpo
bench_ratios pyr pyn pyo
bench_ratios r1o i1o c1
bench_ratios r1n i1n c1
bench_ratios r7o i7o c7
bench_ratios r7n i7n c7
echo "$file, $rounds rounds; 7 cores $cpus7, 1 core $cpu1; median (least to greatest):"
echo "  scan + decode_range, 7 threads, old (s): $(bench_stats 4 "${cpo[@]}")"
echo "  scan + decode_range, 7 threads, new (s): $(bench_stats 4 "${cpn[@]}")"
echo "  new / old:                       $(bench_stats 3 "${cpr[@]}")"
echo "  pkt64.read threads=7, old (s):   $(bench_stats 4 "${pyo[@]}")"
echo "  pkt64.read threads=7, new (s):   $(bench_stats 4 "${pyn[@]}")"
echo "  new / old:                       $(bench_stats 3 "${pyr[@]}")"
echo "  1 core:  cat (s)                 $(bench_stats 4 "${c1[@]}")"
echo "           pkt64info old (s)       $(bench_stats 4 "${i1o[@]}")  / cat $(bench_stats 2 "${r1o[@]}")"
echo "           pkt64info new (s)       $(bench_stats 4 "${i1n[@]}")  / cat $(bench_stats 2 "${r1n[@]}")"
echo "  7 cores: cat (s)                 $(bench_stats 4 "${c7[@]}")"
echo "           pkt64info old (s)       $(bench_stats 4 "${i7o[@]}")  / cat $(bench_stats 2 "${r7o[@]}")"
echo "           pkt64info new (s)       $(bench_stats 4 "${i7n[@]}")  / cat $(bench_stats 2 "${r7n[@]}")"
