#!/usr/bin/env bash
# pkt64 as a subproject: the parent (subproject/) builds its program against
# pkt64::pkt64, and its `cmake --install` installs that program alone:
# nothing of pkt64's (programs, library, headers, CMake and pkg-config files,
# manual pages, documents, the Python package, which is configured here
# wherever it can be built).
# usage: subproject.sh PKT64_SOURCE_DIR CXX CXXFLAGS LDFLAGS
set -euo pipefail
src=$1 cxx=$2 cxxflags=$3 ldflags=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S "$src/tests/consumer/subproject" -B "$work/build" -G Ninja -DPKT64_SOURCE_DIR="$src" \
    -DPKT64_BUILD_PYTHON=AUTO -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/build" --target consumer >/dev/null
"$work/build/consumer"
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . ! -type d | sort)
if [[ $installed != ./bin/consumer ]]; then
    printf 'the parent installed more than its own ./bin/consumer:\n%s\n' "$installed"
    exit 1
fi
echo "the parent installed ./bin/consumer alone"
