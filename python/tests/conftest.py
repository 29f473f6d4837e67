"""Shared helpers: the repository's fixtures and the built programs.

PKT64DUMP and PKT64GEN name the built pkt64dump and pkt64gen (CTest and
python/ci.sh set them); the tests that run a program are skipped, with that
reason, when they are not set.
"""

import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "fixtures"
GOLDEN = ROOT / "tests" / "golden" / "pattern.txt"


def fixture_bytes(name):
    """The bytes of tests/fixtures/NAME.hex: hex digits after the comment lines."""
    text = (FIXTURES / (name + ".hex")).read_text()
    return bytes.fromhex("".join(line for line in text.splitlines() if not line.startswith("#")))


def golden_words():
    """(ew1, ew2) of every packet of the test pattern, from the golden file."""
    rows = [line.split() for line in GOLDEN.read_text().splitlines()]
    return [(int(w1, 16), int(w2, 16)) for _, w1, w2 in rows]


def program(var):
    path = os.environ.get(var)
    if not path:
        pytest.skip("%s is not set to the built program" % var)
    return path


@pytest.fixture
def pkt64dump():
    return program("PKT64DUMP")


@pytest.fixture
def pattern_file(tmp_path):
    """The test pattern as pkt64gen writes it."""
    path = tmp_path / "pattern.bin"
    subprocess.run([program("PKT64GEN"), str(path)], check=True, stdout=subprocess.DEVNULL)
    return path
