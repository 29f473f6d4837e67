#!/bin/sh
# The README's library example is examples/count_kinds.cpp, character for
# character: the code block after the line naming that file.
# Usage: readme_example.sh README EXAMPLE
awk '/examples\/count_kinds\.cpp/ { seen = 1 } seen && /^```cpp$/ { on = 1; next } on && /^```$/ { exit } on' "$1" |
    diff -u "$2" - && echo "README's example is $2"
