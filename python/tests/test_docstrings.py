"""The examples of the API reference: every docstring's session prints what
it shows, run in a folder holding the test pattern as pattern.bin."""

import doctest
import importlib

import numpy
import pytest

import pkt64

# Each module's examples, and what they need beside numpy.
MODULES = {"pkt64": (), "pkt64._types": ("pandas",), "pkt64._frames": ("pandas",), "pkt64.simulate": (), "pkt64.export": ("h5py", "zarr"),
           "pkt64.dask": ("dask", "distributed", "pandas")}


@pytest.mark.parametrize("name", list(MODULES))
def test_every_example_prints_what_it_shows(name, tmp_path, monkeypatch):
    for needed in MODULES[name]:
        pytest.importorskip(needed, reason="no %s (apt-get install python3-%s)" % (needed, needed))
    pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")  # read_frames' example
    module = importlib.import_module(name)
    (tmp_path / "pattern.bin").write_bytes(pkt64.test_pattern())
    monkeypatch.chdir(tmp_path)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = doctest.DocTestFinder().find(module, globs={"pkt64": pkt64, "numpy": numpy})
    for test in sorted(tests, key=lambda t: t.name):
        if test.name.startswith(name) and test.examples:
            runner.run(test)
    assert runner.failures == 0
    assert runner.tries > 0
