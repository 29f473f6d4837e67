#!/bin/sh
# The README's library example is examples/count_kinds.cpp, character for
# character: the code block the README marks library-example.
# Usage: readme_example.sh README EXAMPLE
sh "$(dirname "$0")/doc_block.sh" "$1" library-example | diff -u "$2" - && echo "README's example is $2"
