"""Builds the extension pkt64._pkt64 from the library's sources in ../lib
(and the test pattern's in ../pattern): the package is the same C++ code as
the programs, not a copy of it. Metadata lives in pyproject.toml."""

import os

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)


def rel(*parts):
    # setuptools wants source paths relative to this folder, with slashes.
    return os.path.relpath(os.path.join(root, *parts), here).replace(os.sep, "/")


sources = ["src/module.cpp", rel("lib", "pkt64.cpp"), rel("lib", "reader.cpp"), rel("lib", "columns.cpp"), rel("lib", "parallel.cpp"),
           rel("pattern", "pattern.cpp")]

ext = Pybind11Extension(
    "pkt64._pkt64",
    sources,
    include_dirs=[rel("lib", "include"), rel("lib"), rel("pattern")],
    define_macros=[("_FILE_OFFSET_BITS", "64")],
    cxx_std=20,
    extra_compile_args=["-O3"],
)

setup(ext_modules=[ext], cmdclass={"build_ext": build_ext})
