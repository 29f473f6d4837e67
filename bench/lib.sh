# What the bench scripts share, sourced from the top of the tree
# (source bench/lib.sh): the release build and its data files, timing a
# command round after round, the per-round ratio of two commands, and the
# median and range of a list. Every time is wall-clock seconds, to 4
# decimals. Needs bash 5 ($EPOCHREALTIME).

# The release preset, built quietly; `bin` is its build folder.
bench_build() {
    cmake --preset release >/dev/null
    cmake --build --preset release >/dev/null
    bin=build/release
}

# N FILE: FILE holds N packets of pkt64mkdata's deterministic data, made
# unless it is there already (needs bench_build).
bench_data() {
    [[ -s $2 ]] || "$bin/bench/pkt64mkdata" "$1" "$2"
}

# ARRAY COMMAND: runs the shell command COMMAND (pipes and redirections
# allowed) and appends its wall time to the array named ARRAY.
bench_time() {
    local -n bench_times_=$1
    local t0 t1
    t0=$EPOCHREALTIME
    eval "$2"
    t1=$EPOCHREALTIME
    bench_times_+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')")
}

# OUT A B: the array named OUT becomes A[i] / B[i], round by round, for the
# arrays named A and B: a ratio between runs made moments apart.
bench_ratios() {
    local -n bench_out_=$1 bench_a_=$2 bench_b_=$3
    local i
    bench_out_=()
    for i in "${!bench_a_[@]}"; do
        bench_out_+=("$(awk -v a="${bench_a_[i]}" -v b="${bench_b_[i]}" 'BEGIN { printf "%.4f", a / b }')")
    done
}

# DIGITS FORMAT VALUE...: the median (of an even count, the mean of the two
# middle values), the least and the greatest, each with DIGITS decimals, put
# into FORMAT as printf's three arguments.
bench_median_range() {
    local digits=$1 format=$2
    shift 2
    printf '%s\n' "$@" | sort -g | awk -v d="$digits" -v f="$format" '{ v[NR] = $1 } END {
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf f, sprintf("%." d "f", m), sprintf("%." d "f", v[1]), sprintf("%." d "f", v[NR]) }'
}

# DIGITS VALUE...: "median (least to greatest)", for a table's cell.
bench_stats() {
    local digits=$1
    shift
    bench_median_range "$digits" '%s (%s to %s)' "$@"
}

# DIGITS VALUE...: "median M, range A to B", for a line of text.
bench_summary() {
    local digits=$1
    shift
    bench_median_range "$digits" 'median %s, range %s to %s' "$@"
}

# PROGRAM FILE PACKETS: instructions per packet of PROGRAM FILE, whole run
# (callgrind; where valgrind is installed).
bench_instructions() {
    local ir
    ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$1" "$2" 2>&1 >/dev/null |
        awk '/Collected/ { print $NF }')
    awk -v ir="$ir" -v n="$3" 'BEGIN { printf "%.1f", ir / n }'
}
