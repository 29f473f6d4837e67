"""A front end to the project's CMake build, for pip: the package is built by
the `python` preset (CMakePresets.json: the ci preset's options, with the
module alone, in build/python), installed by CMake's `python` component and
put into the wheel as it is. The sources, the flags and the list of the
package's files are CMake's (python/CMakeLists.txt); the version is
project(VERSION) in the top CMakeLists.txt. Metadata lives in pyproject.toml.

It builds from a checkout of the whole project, as pip install ./python
does: the library's sources are in ../lib, not in this folder."""

import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

root = pathlib.Path(__file__).resolve().parent.parent
top = root / "CMakeLists.txt"
preset = "python"


def project_version():
    m = re.search(r"\bproject\(\s*pkt64\s+VERSION\s+([0-9.]+)", top.read_text()) if top.exists() else None
    if not m:
        sys.exit("pkt64: no project(pkt64 VERSION ...) in %s: build from a checkout of the whole project" % top)
    return m.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the preset, then installs the package into the
    wheel's tree."""

    def run(self):
        if self.inplace:
            sys.exit("pkt64: no in-place (editable) build; the module is built in build/%s" % preset)
        cmake = shutil.which("cmake") or sys.exit("pkt64: cmake not found (apt-get install cmake ninja-build)")
        # The module is made for the interpreter that runs pip.
        subprocess.run([cmake, "--preset", preset, "-DPKT64_PYTHON=" + sys.executable], cwd=root, check=True)
        subprocess.run([cmake, "--build", "--preset", preset], cwd=root, check=True)
        with tempfile.TemporaryDirectory() as stage:
            # Stripped, as installed binaries are: the same code without its symbols.
            subprocess.run([cmake, "--install", str(root / "build" / preset), "--component", "python", "--strip",
                            "--prefix", stage], check=True)
            package = next(pathlib.Path(stage).rglob("pkt64/__init__.py")).parent
            dest = pathlib.Path(self.build_lib) / "pkt64"
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(package, dest)


setup(
    version=project_version(),
    packages=[],  # the package's files are what CMake installs
    ext_modules=[Extension("pkt64._pkt64", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
