#!/usr/bin/env bash
# pip's two routes into a virtual environment over Debian's python3, offline
# (no package index, no build isolation), as README.md gives them:
#   1. the sdist that python3 -m build --sdist --no-isolation makes from the
#      top directory holds what the module's build needs (the library, the
#      test pattern, the glue, the package, the licence, the version), and
#      installs from the tarball alone: the package imports from the
#      environment, reads the test pattern, and the command pkt64 and
#      python -m pkt64 run;
#   2. pip install -e of the sdist's tree: the package is the tree's own
#      python/pkt64, an edit there seen at the next import, and the module
#      the one in its CMake build folder.
# Both in a copy of SOURCE_DIR (its build/ left out), under a temporary
# folder that is removed afterwards.
#   usage: pip_install.sh SOURCE_DIR PYTHON PKT64GEN
set -euo pipefail
src=$(realpath "$1") python=$2 gen=$(realpath "$3")
if ! "$python" -c 'import build, venv, ensurepip, numpy, setuptools, wheel, pybind11' 2>/dev/null; then
    echo "skipped: python3-build, python3-venv, python3-numpy, python3-setuptools, python3-wheel or" \
        "python3-pybind11 missing for $python (apt-get install them)"
    exit 77
fi
unset PYTHONPATH
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
work=$(mktemp -d "${TMPDIR:-/tmp}/pkt64-pip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
    echo "pip_install.sh: $*" >&2
    exit 1
}
# COMMAND...: run it quietly; its output if it fails.
quiet() { "$@" >"$work/log" 2>&1 || { cat "$work/log" >&2 && fail "failed: $*"; }; }

mkdir "$work/checkout"
tar -C "$src" --exclude=./build --exclude=./.git --exclude=./dist --exclude='*.egg-info' -cf - . |
    tar -C "$work/checkout" -xf -
version=$(sed -n 's/^ *VERSION \([0-9.]*\)$/\1/p' "$src/CMakeLists.txt" | head -n 1)
[[ -n $version ]] || fail "no VERSION line in $src/CMakeLists.txt"

quiet "$python" -m build --sdist --no-isolation --outdir "$work/dist" "$work/checkout"
sdist=$work/dist/pkt64-$version.tar.gz
[[ -f $sdist ]] || fail "no $sdist; made: $(ls "$work/dist")"
tar -tzf "$sdist" | sed 's|^[^/]*/||' >"$work/contents"
for f in PKG-INFO LICENSE pyproject.toml setup.py CMakeLists.txt CMakePresets.json lib/CMakeLists.txt \
    lib/reader.cpp lib/include/pkt64/pkt64.h pattern/pattern.cpp python/CMakeLists.txt python/version.py.in \
    python/src/module.cpp python/pkt64/__init__.py python/pkt64/_pkt64.pyi python/pkt64/py.typed; do
    grep -qxF "$f" "$work/contents" || fail "the sdist has no $f"
done
if grep -E '^build/|__pycache__' "$work/contents"; then fail "the sdist holds build outputs (above)"; fi
tar -xzf "$sdist" -C "$work" "pkt64-$version/PKG-INFO"
grep -qx "Version: $version" "$work/pkt64-$version/PKG-INFO" || fail "PKG-INFO is not version $version"

# The test pattern: 1399 events and 30 tags, ten of each kind, 1429 packets
# (doc/format.md, the test pattern).
mkdir "$work/elsewhere"
cd "$work/elsewhere"
quiet "$gen" pattern.bin
expected_info="pattern.bin: 1399 events; tags: 10 elapsed time, 10 bed position, 10 lost tally, 0 unrecognised;"
expected_info+=" end of input after 1429 packets; whole"

# VENV WHERE: the package, imported from outside any source tree, is found
# under WHERE (its realpath) and reads the pattern; the commands run.
check() {
    local venv=$1 where=$2 out
    "$venv/bin/python" - "$where" "$version" <<'EOF' || fail "$venv: import or read failed"
import os, sys
import pkt64
where, version = sys.argv[1:]
path = os.path.realpath(pkt64.__file__)
assert path.startswith(where + os.sep), (path, where)
assert pkt64.__version__ == version, pkt64.__version__
run = pkt64.read("pattern.bin")
tags = [len(run.elapsed_time), len(run.horiz_bed_pos), len(run.lost_event_tally)]
assert len(run.events) == 1399 and tags == [10, 10, 10], (len(run.events), tags)
assert run.end.kind == "end_of_input" and run.end.pkt_cnt == 1429, run.end
EOF
    out=$("$venv/bin/pkt64" info pattern.bin) || fail "$venv/bin/pkt64 info: status $?"
    [[ $out == "$expected_info" ]] || fail "$venv/bin/pkt64 info printed: $out"
    out=$("$venv/bin/python" -m pkt64 --version) || fail "python -m pkt64 --version: status $?"
    [[ $out == "pkt64 $version" ]] || fail "python -m pkt64 --version printed: $out"
}

# 1. The sdist, into a fresh environment.
"$python" -m venv --system-site-packages "$work/sdist-venv"
quiet "$work/sdist-venv/bin/pip" install --no-index --no-build-isolation "$sdist"
check "$work/sdist-venv" "$(realpath "$work/sdist-venv")"

# 2. Editable, from the sdist's tree.
tree=$work/tree
mkdir "$tree"
tar -xzf "$sdist" -C "$tree" --strip-components=1
"$python" -m venv --system-site-packages "$work/edit-venv"
(cd "$tree" && quiet "$work/edit-venv/bin/pip" install --no-index --no-build-isolation -e .)
check "$work/edit-venv" "$(realpath "$tree")/python/pkt64"
echo 'EDITED_IN_PLACE = True' >>"$tree/python/pkt64/__init__.py"
"$work/edit-venv/bin/python" - "$(realpath "$tree")" <<'EOF' || fail "editable: edit not seen, or module not the build's"
import os, sys
import pkt64
tree = sys.argv[1]
assert pkt64.EDITED_IN_PLACE
module = os.path.realpath(pkt64._pkt64.__file__)
assert module.startswith(os.path.join(tree, "build", "python", "python", "pkt64") + os.sep), module
EOF
echo "pip_install.sh: sdist pkt64-$version.tar.gz ($(wc -l <"$work/contents") entries) and editable install pass"
