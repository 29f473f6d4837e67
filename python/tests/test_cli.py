"""python -m pkt64 (and the console command pkt64): its lines, its messages
and its exit statuses, run as a user runs it, in a subprocess."""

import errno
import os
import pathlib
import pty
import subprocess
import sys

import numpy as np
import pytest

import pkt64

# Packet 1001 of the test pattern (byte 8000, in the tof sweep) put out of
# sync by its ew1 sync bit, and 3 bytes after the last packet.
BAD_OFFSET = 8000
PATTERN_TAGS = "tags: 10 elapsed time, 10 bed position, 10 lost tally, 0 unrecognised"


def run(*args, stdin=None, cwd=None):
    return subprocess.run([sys.executable, "-m", "pkt64", *map(str, args)], stdin=stdin, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


def run_on_a_terminal(*args, cwd=None):
    """The status, standard output and standard error of python -m pkt64,
    standard error a pseudo-terminal."""
    main, side = pty.openpty()
    try:
        p = subprocess.run([sys.executable, "-m", "pkt64", *map(str, args)], cwd=cwd, stdout=subprocess.PIPE,
                           stderr=side, text=True, timeout=60)
    finally:
        os.close(side)
    err = b""
    while True:
        try:
            part = os.read(main, 4096)
        except OSError as e:  # EIO once the terminal has no other side
            if e.errno != errno.EIO:
                raise
            break
        if not part:
            break
        err += part
    os.close(main)
    return p.returncode, p.stdout, err.decode()


@pytest.fixture
def files(tmp_path):
    pattern = tmp_path / "pattern.bin"
    pattern.write_bytes(pkt64.test_pattern())
    data = bytearray(pkt64.test_pattern())
    data[BAD_OFFSET + 3] |= 0x80
    damaged = tmp_path / "damaged.bin"
    damaged.write_bytes(bytes(data) + b"\1\2\3")
    words = np.frombuffer(bytes(data[BAD_OFFSET:BAD_OFFSET + 8]), "<u4")
    return pattern, damaged, "ew1 %x ew2 %x" % tuple(words)


def test_info_a_line_a_file_and_the_status(files, tmp_path):
    pattern, damaged, _ = files
    r = run("info", "pattern.bin", cwd=tmp_path)
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "pattern.bin: 1399 events; %s; end of input after 1429 packets; whole\n" % PATTERN_TAGS, "")

    # The damaged file is read on after its gap, as pkt64info reads it: the
    # lost packet was an event.
    r = run("info", pattern, damaged, tmp_path / "missing.bin", tmp_path)
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        "%s: 1399 events; %s; end of input after 1429 packets; whole" % (pattern, PATTERN_TAGS),
        "%s: 1398 events; %s; end of input after 1428 packets, a fragment of 3 bytes dropped; "
        "1 gap, 8 bytes lost; not whole" % (damaged, PATTERN_TAGS)]
    assert r.stderr.splitlines() == ["pkt64: %s: No such file or directory" % (tmp_path / "missing.bin"),
                                     "pkt64: %s: Is a directory" % tmp_path]


def test_info_reads_a_pipe_up_to_its_first_packet_out_of_sync(files):
    _, damaged, words = files
    with open(damaged, "rb") as f:
        r = subprocess.run("cat | %s -m pkt64 info /dev/stdin" % sys.executable, shell=True, stdin=f,
                           capture_output=True, text=True, timeout=60)
    # 1000 packets before it, 8 tag groups (24 tags) among them.
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == ("/dev/stdin: 976 events; tags: 8 elapsed time, 8 bed position, 8 lost tally, 0 unrecognised; "
                        "out of sync after 1000 packets, at byte 8000: %s; not whole\n" % words)


def test_info_refuses_a_compressed_file_unless_told(tmp_path):
    # gzip's magic 1f 8b opens the file, and its first packet is out of sync.
    import gzip
    (tmp_path / "run.bin.gz").write_bytes(gzip.compress(pkt64.test_pattern()))
    r = run("info", "run.bin.gz", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("pkt64: run.bin.gz: 'run.bin.gz' is compressed by gzip, not a packet file; ")
    assert r.stderr.endswith(", or as packets with --any\n")
    r = run("info", "--any", "run.bin.gz", cwd=tmp_path)
    assert r.stdout.startswith("run.bin.gz: ") and r.stdout.endswith("; not whole\n")


def test_export_by_the_name_of_its_output(files, tmp_path):
    h5py = pytest.importorskip("h5py", reason="no h5py (apt-get install python3-h5py)")
    zarr = pytest.importorskip("zarr", reason="no zarr (apt-get install python3-zarr)")
    pattern, damaged, words = files
    r = run("export", pattern, tmp_path / "run.h5")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    with h5py.File(tmp_path / "run.h5", "r") as f:
        assert (f["events"].attrs["rows"], f.attrs["end_pkt_cnt"], f.attrs["whole"]) == (1399, 1429, True)

    r = run("export", damaged, tmp_path / "stopped.zarr")
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == ("pkt64: %s: out of sync after 1000 packets, at byte 8000: %s; the packets before it "
                        "exported to %s (--recover reads on after it)\n" % (damaged, words, tmp_path / "stopped.zarr"))
    assert zarr.open_group(str(tmp_path / "stopped.zarr"), mode="r")["events"].attrs["rows"] == 976

    r = run("export", "--recover", "--fields", "pkt_cnt,tof", "--format", "zarr", damaged, tmp_path / "run.out")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    store = zarr.open_group(str(tmp_path / "run.out"), mode="r")
    assert sorted(store["events"]) == ["pkt_cnt_delta", "tof"]
    assert (store["gaps/offset"][:].tolist(), store.attrs["end_fragment"]) == ([BAD_OFFSET], 3)

    r = run("export", pattern, tmp_path / "run.h5")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "pkt64: %s: exists; not overwritten (--overwrite replaces it)\n" % (tmp_path / "run.h5")
    assert run("export", "--overwrite", damaged, tmp_path / "run.h5").returncode == 0
    with h5py.File(tmp_path / "run.h5", "r") as f:
        assert f.attrs["end_kind"] == "out_of_sync"

    r = run("export", tmp_path / "missing.bin", tmp_path / "missing.h5")
    assert (r.returncode, r.stderr) == (1, "pkt64: %s: No such file or directory\n" % (tmp_path / "missing.bin"))
    assert sorted(os.listdir(tmp_path)) == ["damaged.bin", "pattern.bin", "run.h5", "run.out", "stopped.zarr"]


@pytest.mark.parametrize("args, message", [
    ((), "the following arguments are required: COMMAND"),
    (("info",), "the following arguments are required: FILE"),
    (("export", "pattern.bin", "run.csv"), "export: run.csv: no format for this name"),
    (("export", "--fields", "tof,toff", "pattern.bin", "run.h5"), "no such event field: toff"),
    (("info", "--threads", "0", "pattern.bin"), "argument --threads: from 1 to 1024, not 0"),
    (("frobnicate",), "invalid choice: 'frobnicate'"),
])
def test_usage_errors_exit_2(args, message, files, tmp_path):
    r = run(*args, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr.startswith("usage: python -m pkt64") and message in r.stderr.splitlines()[-1]
    assert sorted(os.listdir(tmp_path)) == ["damaged.bin", "pattern.bin"]


def test_version_and_the_console_command(files, tmp_path):
    r = run("--version")
    assert (r.returncode, r.stdout) == (0, "pkt64 %s\n" % pkt64.__version__)
    # pip installs the command beside the interpreter; a build tree has none.
    command = pathlib.Path(sys.executable).parent / "pkt64"
    if not command.exists():
        pytest.skip("no console command pkt64 beside %s: pip installs it" % sys.executable)
    r = subprocess.run([command, "info", "pattern.bin"], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "pattern.bin: 1399 events; %s; end of input after 1429 packets; whole\n" % PATTERN_TAGS
    r = subprocess.run([command], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and r.stderr.startswith("usage: pkt64 ")


def test_a_bar_on_a_terminal_and_never_otherwise(files, tmp_path):
    pytest.importorskip("tqdm", reason="no tqdm (apt-get install python3-tqdm)")
    line = "pattern.bin: 1399 events; %s; end of input after 1429 packets; whole\n" % PATTERN_TAGS
    # The bar names the file and counts bytes; tqdm clears it when done.
    status, out, err = run_on_a_terminal("info", "pattern.bin", cwd=tmp_path)
    assert (status, out) == (0, line)
    assert "\rpattern.bin: " in err and "0%" in err and "11.2k" in err
    assert run_on_a_terminal("info", "--no-progress", "pattern.bin", cwd=tmp_path) == (0, line, "")
    # Not a terminal: no bar (every other test here), unless asked for.
    r = run("info", "--progress", "pattern.bin", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, line) and "pattern.bin:   0%" in r.stderr
    pytest.importorskip("h5py", reason="no h5py (apt-get install python3-h5py)")
    status, out, err = run_on_a_terminal("export", "pattern.bin", "run.h5", cwd=tmp_path)
    assert (status, out) == (0, "") and "\rpattern.bin: " in err
