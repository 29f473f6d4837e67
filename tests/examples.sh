#!/bin/sh
# The README's example programs on the test pattern and on inputs that end
# each way a stream can: a fragment, a packet out of sync, a read error.
# Usage: examples.sh PKT64GEN COUNT_KINDS TOF_HISTOGRAM [RUNNER...]
# RUNNER is the emulator of a cross build or valgrind, or nothing.
set -u
gen=$1 count=$2 hist=$3
shift 3
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
fail=0
# expect WHAT STATUS EXPECTED-OUTPUT PROGRAM ARGS...
expect() {
    what=$1 status=$2 want=$3
    shift 3
    got=$("$@" 2>/dev/null | tr -d '\r')
    rc=$?
    # The status of a pipeline is the last command's; run again for it.
    "$@" >/dev/null 2>&1
    rc=$?
    if [ "$rc" != "$status" ] || [ "$got" != "$want" ]; then
        printf 'FAIL %s: status %s (want %s)\n--- got\n%s\n--- want\n%s\n' "$what" "$rc" "$status" "$got" "$want"
        fail=1
    fi
}

"$@" "$gen" "$dir/pattern.bin" >/dev/null || exit 1
# The pattern: 1399 events and ten tags of each kind, 1429 packets.
expect "count_kinds, pattern" 0 "events 1399 elapsed-time 10 bed-position 10 lost-tally 10 unrecognised 0
end of input after 1429 packets, 0 trailing bytes dropped" "$@" "$count" "$dir/pattern.bin"

# tof is 0 in all 887 events outside the tof sweep, which holds each value
# from -256 to 255 once: 32 in every bin, and 887 more in the bin of 0.
# Bars are 60 characters for the fullest bin, rounded: 32 of 919 is 2.
bins=""
lo=-256
while [ $lo -le 224 ]; do
    n=32 bar="##"
    if [ $lo -eq 0 ]; then
        n=919 bar="############################################################"
    fi
    bins="$bins
$(printf '%5d %5d %8d %s' $lo $((lo + 31)) $n "$bar")"
    lo=$((lo + 32))
done
expect "tof_histogram, pattern" 0 "tof of 1399 events$bins" "$@" "$hist" "$dir/pattern.bin"

# One event packet (ew1 00010000 ew2 c0000000), then 3 bytes.
printf '\000\000\001\000\000\000\000\300abc' >"$dir/fragment.bin"
expect "count_kinds, fragment" 0 "events 1 elapsed-time 0 bed-position 0 lost-tally 0 unrecognised 0
end of input after 1 packets, 3 trailing bytes dropped" "$@" "$count" "$dir/fragment.bin"

# The same event, then its words swapped: out of sync at byte 8.
printf '\000\000\001\000\000\000\000\300\000\000\000\300\000\000\001\000' >"$dir/swapped.bin"
expect "count_kinds, out of sync" 1 "events 1 elapsed-time 0 bed-position 0 lost-tally 0 unrecognised 0
out of sync after 1 packets, at byte 8: ew1 c0000000 ew2 00010000" "$@" "$count" "$dir/swapped.bin"

# A directory opens for reading on Linux, and its first read fails; Windows
# (under wine) refuses to open it.
runner=${1:-}
case "${runner##*/}" in wine*) ;; *)
    expect "count_kinds, read error" 1 "events 0 elapsed-time 0 bed-position 0 lost-tally 0 unrecognised 0
read error after 0 packets: Is a directory" "$@" "$count" "$dir"
    ;;
esac
exit $fail
