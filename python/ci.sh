#!/usr/bin/env bash
# The pip route of the Python package, as a user takes it: a virtual
# environment over Debian's own python3 and its packages (numpy, pybind11,
# setuptools, pytest: no package index is needed or asked), a pip install of
# the top directory without build isolation, which builds through CMake's
# `python` preset (build/python), then the tests against the installed package, run
# from outside the source tree so that they import it.
#   python/ci.sh [BUILD_DIR]   BUILD_DIR holds the built programs (build/ci)
# The installed module must be built with the same compiler commands as
# BUILD_DIR's, which CTest tested: the same flags for the library, the test
# pattern and the module, whatever the folder they are built in.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/ci}")
venv=$build/pip-venv
pip_build=$(realpath -m build/python)

rm -rf "$venv" "$pip_build"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install --no-build-isolation --no-index --quiet .
export PKT64DUMP=$build/programs/pkt64dump/pkt64dump PKT64GEN=$build/programs/pkt64gen/pkt64gen
test -x "$PKT64DUMP" && test -x "$PKT64GEN"

# The commands that make _pkt64 in each tree, with the tree's own folder
# and the warnings-as-errors flag of BUILD_DIR's preset taken out.
commands() {
    ninja -C "$1" -t commands _pkt64 | sed -e "s|$1|BUILD|g" -e 's/ -Werror / /g' -e 's/ -Werror$//'
}
if ! diff <(commands "$build") <(commands "$pip_build") >"$pip_build/commands.diff"; then
    echo "python/ci.sh: pip built _pkt64 with other commands than $build:" >&2
    cat "$pip_build/commands.diff" >&2
    exit 1
fi

tests=$PWD/python/tests
cd "$venv"
"$venv/bin/python" -c 'import pkt64, sys; sys.exit(0 if pkt64.__file__.startswith(sys.prefix) else 1)'
"$venv/bin/python" -m pytest -q -rs -p no:cacheprovider "$tests"
