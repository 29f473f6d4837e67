#!/usr/bin/env bash
# pkt64.iter_read through a pipe against the file itself: bench/pipe_python.sh [rounds]
#
# Run after `cmake --build --preset release`. Reads the 10-million-packet
# file of bench/run.sh batch by batch, round after round: once from the
# file, once from /dev/stdin fed by cat, the reader pinned to one core
# (BENCH_CPU) and cat to the next; the ratio is taken within each round and
# reported as the median and the range. PYTHONPATH may name another build's
# package, to compare builds.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-15}
cpu=${BENCH_CPU:-5}
file=${BENCH_DIR:-build/bench-data}/10m.bin
export PYTHONPATH=${PYTHONPATH:-$PWD/build/release/python}
[[ -s $file ]] || build/release/bench/pkt64mkdata 10000000 "$file"
code='import sys, time, pkt64
t = time.perf_counter()
for b in pkt64.iter_read(sys.argv[1]): pass
print(time.perf_counter() - t)'
cat "$file" >/dev/null
for ((i = 0; i < rounds; i++)); do
    f=$(taskset -c "$cpu" /usr/bin/python3 -c "$code" "$file")
    p=$(taskset -c $((cpu + 1)) cat "$file" | taskset -c "$cpu" /usr/bin/python3 -c "$code" /dev/stdin)
    echo "$f $p"
done | sort -n -k 1 | awk -v n="$rounds" '
    { f[NR] = $1; p[NR] = $2; r[NR] = $2 / $1 }
    function med(a,   k, i, j, t) { for (i = 1; i <= n; i++) s[i] = a[i]
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
        return sprintf("median %.4f, range %.4f to %.4f", s[int((n + 1) / 2)], s[1], s[n]) }
    END {
        printf "iter_read, 10,000,000 packets, %d rounds\n", n
        printf "  from the file (s):          %s\n", med(f)
        printf "  from /dev/stdin, cat (s):   %s\n", med(p)
        printf "  pipe / file, per round:     %s\n", med(r)
    }'
