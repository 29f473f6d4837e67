#!/bin/sh
# The code of every block a document marks with the line
#     <!-- fresh-root: NAME -->
# in the order they come, as a shell or a compiler is to read it: an
# indented block without its four spaces, a fenced block (```) without its
# fences. Blank lines may stand between the marker and its block. What the
# README and doc/building.md show is thus what .ci/fresh-root and the tests
# run, found by name rather than by the prose around it.
# Usage: doc_block.sh FILE NAME   (status 1, and why, when FILE marks no
# such block or a marker stands before no code)
awk -v name="$2" '
    function fail(why) { print FILENAME ": " why > "/dev/stderr"; bad = 1; exit 1 }
    $0 == "<!-- fresh-root: " name " -->" { want = 1; next }
    want && /^$/ { next }
    want && /^```/ { want = 0; fenced = 1; found++; next }
    want && /^    / { want = 0; indented = 1; found++ }
    want { fail("the marker fresh-root: " name " stands before no code block") }
    fenced && /^```$/ { fenced = 0; next }
    fenced { print; next }
    indented && /^    / { print substr($0, 5); next }
    indented { indented = 0 }
    END {
        if (bad) exit 1
        if (want) fail("the marker fresh-root: " name " stands before no code block")
        if (fenced) fail("the block marked fresh-root: " name " has no closing fence")
        if (!found) fail("no block marked fresh-root: " name)
    }
' "$1"
