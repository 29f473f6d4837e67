#!/usr/bin/env bash
# The pip route of the Python package, as a user takes it: a virtual
# environment over Debian's own python3 and its packages (numpy, pybind11,
# setuptools, pytest: no package index is needed or asked), a pip install of
# python/ without build isolation, then the tests against the installed
# package, run from outside the source tree so that they import it.
#   python/ci.sh [BUILD_DIR]   BUILD_DIR holds the built programs (build/ci)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/ci}")
venv=$build/pip-venv

rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-build-isolation --no-index --quiet ./python
export PKT64DUMP=$build/programs/pkt64dump/pkt64dump PKT64GEN=$build/programs/pkt64gen/pkt64gen
test -x "$PKT64DUMP" && test -x "$PKT64GEN"
tests=$PWD/python/tests
cd "$venv"
"$venv/bin/python" -c 'import pkt64, sys; sys.exit(0 if pkt64.__file__.startswith(sys.prefix) else 1)'
"$venv/bin/python" -m pytest -q -rs -p no:cacheprovider "$tests"
