"""A front end to the project's CMake build, for pip: the package is built by
the `python` preset (CMakePresets.json: the ci preset's options, with the
module alone, in build/python), installed by CMake's `python` component and
put into the wheel as it is. The sources, the flags and the list of the
package's files are CMake's (python/CMakeLists.txt); the version is
project(VERSION) in CMakeLists.txt beside this file. Metadata lives in
pyproject.toml, and MANIFEST.in names what the sdist holds: every file the
CMake build of the module needs, so that the sdist builds on its own.

    pip install --no-build-isolation .       the package, as a wheel
    pip install --no-build-isolation -e .    editable (below)
    python3 -m build --sdist --no-isolation  dist/pkt64-VERSION.tar.gz

An editable install is a tree of links in build/__editable__.pkt64-*, put on
the environment's path: links to the Python files of python/pkt64, so that
an edit there is seen at the next import, and to the module and _version.py
in CMake's build tree (build/python/python/pkt64), so that `cmake --build
--preset python` refreshes the module after an edit of the C++ sources. A
file added to or removed from python/pkt64 needs the install again. (This is
setuptools' "strict" editable mode; its default one maps the package to its
source folder alone, where the compiled module is not.)"""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.editable_wheel import editable_wheel

root = pathlib.Path(__file__).resolve().parent
top = root / "CMakeLists.txt"
preset = "python"
# Where the preset's build puts the package: python/CMakeLists.txt's pkg_dir.
built_package = root / "build" / preset / "python" / "pkt64"
source_package = root / "python" / "pkt64"


def project_version():
    m = re.search(r"\bproject\(\s*pkt64\s+VERSION\s+([0-9.]+)", top.read_text()) if top.exists() else None
    if not m:
        sys.exit("pkt64: no project(pkt64 VERSION ...) in %s: build from the project's top directory" % top)
    return m.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the preset, then installs the package into the
    wheel's tree."""

    def run(self):
        if self.inplace and not self.editable_mode:
            sys.exit("pkt64: no in-place build; the module is built in build/%s (pip install -e . links to it)"
                     % preset)
        cmake = shutil.which("cmake") or sys.exit("pkt64: cmake not found (apt-get install cmake ninja-build)")
        # The module is made for the interpreter that runs pip.
        subprocess.run([cmake, "--preset", preset, "-DPKT64_PYTHON=" + sys.executable], cwd=root, check=True)
        subprocess.run([cmake, "--build", "--preset", preset], cwd=root, check=True)
        dest = pathlib.Path(self.build_lib) / "pkt64"
        with tempfile.TemporaryDirectory() as stage:
            # Stripped, as installed binaries are: the same code without its symbols.
            subprocess.run([cmake, "--install", str(root / "build" / preset), "--component", "python", "--strip",
                            "--prefix", stage], check=True)
            package = next(pathlib.Path(stage).rglob("pkt64/__init__.py")).parent
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(package, dest)
        self._outputs = sorted(p for p in dest.rglob("*") if p.is_file())

    def get_outputs(self):
        return [str(p) for p in getattr(self, "_outputs", [])]

    def get_output_mapping(self):
        # For the editable install's links: each file of the package to the
        # file it was made from, its source if it has one (the Python files),
        # else its counterpart in CMake's build tree (the module, _version.py).
        mapping = {}
        for p in getattr(self, "_outputs", []):
            rel = p.relative_to(pathlib.Path(self.build_lib) / "pkt64")
            src = source_package / rel
            mapping[str(p)] = str(src if src.exists() else built_package / rel)
        return mapping


class EditableWheel(editable_wheel):
    """pip install -e: the link tree (strict mode), the only one under which
    the compiled module is found."""

    def finalize_options(self):
        if self.mode not in (None, "strict"):
            sys.exit("pkt64: editable mode %r: only strict works, as the module is built outside python/pkt64"
                     % self.mode)
        self.mode = "strict"
        super().finalize_options()


setup(
    version=project_version(),
    packages=[],  # the package's files are what CMake installs
    ext_modules=[Extension("pkt64._pkt64", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "editable_wheel": EditableWheel},
)
