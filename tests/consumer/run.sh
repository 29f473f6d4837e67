#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, builds and runs the consumer
# once through find_package(pkt64) and once through pkg-config, then
# uninstalls it again.
# usage: run.sh BUILD_DIR CONSUMER_SOURCE_DIR CXX CXXFLAGS LDFLAGS
# Exits with 77 (a skip, for CTest) when pkg-config is not installed.
set -euo pipefail
build=$1 src=$2 cxx=$3 cxxflags=$4 ldflags=$5
if ! command -v pkg-config >/dev/null; then
    echo "pkg-config is not installed (apt-get install pkg-config)"
    exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix/usr" >/dev/null
test -x "$prefix/usr/bin/pkt64dump" && test -x "$prefix/usr/bin/pkt64gen"
for h in pkt64 reader columns; do test -f "$prefix/usr/include/pkt64/$h.h"; done
for page in man1/pkt64dump.1 man1/pkt64gen.1 man3/pkt64.3; do
    ls "$prefix/usr/share/man/$page"* >/dev/null
done

cmake -S "$src" -B "$prefix/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix/usr" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$prefix/build" >/dev/null
"$prefix/build/consumer"

pc=$(dirname "$(find "$prefix/usr" -name pkt64.pc)")
# The consumer chooses its standard (C++20 or later); pkg-config must not.
cflags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags pkt64)
if [[ $cflags == *-std=* ]]; then
    echo "pkt64.pc sets the language standard: $cflags"
    exit 1
fi
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++20 $cxxflags "$src/main.cpp" $cflags $(PKG_CONFIG_PATH=$pc pkg-config --libs pkt64) $ldflags \
    -o "$prefix/pc-consumer"
# A shared libpkt64 is found where pkg-config says the library lies.
LD_LIBRARY_PATH="$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir pkt64)" "$prefix/pc-consumer"

# The uninstall target removes every file the install put there, and
# pkt64's own folders with them.
cmake --build "$build" --target uninstall >/dev/null
left=$(find "$prefix/usr" ! -type d)
pkt64_dirs=$(find "$prefix/usr" -type d \( -name pkt64 -o -name libpkt64-dev \))
if [[ -n $left || -n $pkt64_dirs ]]; then
    printf 'left after uninstall:\n%s\n' "$left" "$pkt64_dirs"
    exit 1
fi
echo "uninstall: nothing left"
