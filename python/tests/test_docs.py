"""The documents' Python, run as they show it: doc/python.md's sessions."""

import doctest
import re

import pytest
from conftest import ROOT

import pkt64


def test_the_python_tour_prints_what_it_shows(tmp_path, monkeypatch):
    pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
    pytest.importorskip("dask.dataframe", reason="no Dask (apt-get install python3-dask)")
    text = (ROOT / "doc" / "python.md").read_text()
    sessions = "\n".join(re.findall(r"^```python\n(.*?)^```$", text, re.S | re.M))
    monkeypatch.chdir(tmp_path)
    pkt64.write("pattern.bin", pkt64.test_pattern())
    test = doctest.DocTestParser().get_doctest(sessions, {}, "doc/python.md", "doc/python.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    runner.run(test)
    assert test.examples and runner.failures == 0 and runner.tries == len(test.examples)
