"""The documents' Python, run as they show it: doc/python.md's sessions, and
the README's cluster lines (the block marked dask-cluster) with a scheduler
and a worker started by a virtual environment's Python, as a user starts
them, on ports of their own; and those lines with a worker whose Python has
no pkt64, which the example must name at once rather than wait on."""

import doctest
import os
import re
import signal
import socket
import subprocess
import sys
import time

import numpy as np
import pytest
from conftest import ROOT

import pkt64


def doc_block(path, name):
    """The block the document marks <!-- fresh-root: NAME -->, as
    tests/doc_block.sh reads it for .ci/fresh-root."""
    out = subprocess.run(["sh", str(ROOT / "tests" / "doc_block.sh"), str(path), name], check=True,
                         capture_output=True, text=True)
    return out.stdout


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def venv(tmp_path):
    """A virtual environment over this interpreter's system packages, as the
    README makes one, whose Python imports the pkt64 under test (by a .pth
    file: no other Python here is given it)."""
    pytest.importorskip("distributed", reason="no distributed (apt-get install python3-distributed)")
    pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
    env = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(env)], check=True)
    python = env / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          check=True, capture_output=True, text=True).stdout.strip()
    package = os.path.dirname(os.path.dirname(os.path.abspath(pkt64.__file__)))
    with open(os.path.join(site, "pkt64_under_test.pth"), "w") as f:
        f.write(package + "\n")
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    return python


def run_block(block, cwd, timeout=240):
    """Runs the lines as one bash script (they share jobs and PIDs), without
    PYTHONPATH, so that only the venv's Python imports pkt64. The script
    has a session of its own: whatever it leaves running is stopped by the
    group's id. Its output goes to files, which a scheduler or worker left
    running would hold open."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    with open(cwd / "block.out", "w+") as out, open(cwd / "block.err", "w+") as err:
        p = subprocess.Popen(["bash", "-e", "-c", block], cwd=cwd, env=env, stdout=out, stderr=err,
                             start_new_session=True)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                os.killpg(p.pid, sig)
            except ProcessLookupError:
                break
            time.sleep(2)
        hung = p.poll() is None
        if hung:
            p.kill()
        p.wait()
        out.seek(0)
        err.seek(0)
        out, err = out.read(), err.read()
    if hung:
        pytest.fail("the cluster lines hung for %d s:\n%s" % (timeout, err[-3000:]))
    return p.returncode, out, err


def cluster_lines():
    """The README's cluster lines, with a free port in place of the
    scheduler's 8786."""
    block = doc_block(ROOT / "README.md", "dask-cluster")
    assert "--host 127.0.0.1" in block and "tcp://127.0.0.1:8786" in block
    port = free_port()
    return block.replace("--port 8786", "--port %d" % port).replace("tcp://127.0.0.1:8786", "tcp://127.0.0.1:%d" % port)


def test_the_readmes_cluster_lines_start_a_cluster_that_gives_reads_histogram(venv, tmp_path):
    status, out, err = run_block(cluster_lines(), tmp_path)
    assert status == 0, err[-3000:]
    lines = out.splitlines()
    assert lines[0] == "tof     prompt  not prompt"
    runs = [pkt64.read(tmp_path / name) for name in ("run1.bin", "run2.bin")]
    ev = np.concatenate([r.events for r in runs])
    for b, line in enumerate(lines[1:17]):
        lo = -256 + 32 * b
        in_bin = (ev["tof"] >= lo) & (ev["tof"] < lo + 32)
        want = "%4d..%4d %8d %8d" % (lo, lo + 31, (in_bin & ev["prompt"]).sum(), (in_bin & ~ev["prompt"]).sum())
        assert line == want
    for line, name, r in zip(lines[17:], ("run1.bin", "run2.bin"), runs):
        assert line.startswith("%s: %d intervals, " % (tmp_path / name, len(r.elapsed_time) - 1))
    assert len(lines) == 19


def test_a_worker_whose_python_has_no_pkt64_is_named_at_once(venv, tmp_path):
    # The worker as Debian's `dask worker` starts it: by the system's Python.
    base = getattr(sys, "_base_executable", sys.executable)
    clean = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if subprocess.run([base, "-c", "import pkt64"], env=clean, cwd=tmp_path, capture_output=True).returncode == 0:
        pytest.skip("%s imports a pkt64 of its own" % base)
    block = cluster_lines()
    worker = "venv/bin/python -m distributed.cli.dask_worker"
    assert worker in block
    status, out, err = run_block(block.replace(worker, base + " -m distributed.cli.dask_worker"), tmp_path,
                                 timeout=120)
    assert status == 1 and out == ""
    ours = [line for line in err.splitlines() if line.startswith("dask_histogram.py: ")]
    assert re.fullmatch(r"dask_histogram.py: worker tcp://127\.0\.0\.1:\d+ runs %s, which cannot import pkt64 "
                        r"\(No module named 'pkt64'\)" % re.escape(base), ours[0]), ours
    assert ours[1] == "dask_histogram.py: start every worker with the Python that has pkt64 (the client's), e.g."
    assert len(ours) == 2
