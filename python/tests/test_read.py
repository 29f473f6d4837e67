"""Reading: the test pattern, every end state of the fixtures, errors, batches."""

import errno
import os
import pathlib
import threading

import numpy as np
import pytest
from conftest import fixture_bytes, golden_words

import pkt64

# The test pattern's sweeps: field, first, last (both included); every other
# field holds its default. A tag group (ms k, hbp -k, lost k) stands before
# sweep k + 1, and the file ends with ms 0x1fffffff, hbp -524288, lost 0xfffff.
DEFAULTS = dict(ax=0, bx=0, xe=1, ay=0, by=0, ae=0, be=0, tof=0, prompt=1)
SWEEPS = [("ax", 0, 39), ("bx", 0, 39), ("xe", 1, 133), ("ay", 0, 79), ("by", 0, 79),
          ("ae", 0, 255), ("be", 0, 255), ("tof", -256, 255), ("prompt", 0, 1)]


def expected_pattern():
    events, tags = [], {"ms": [], "hbp": [], "lost": []}
    cnt = 0

    def tag_group(ms, hbp, lost):
        nonlocal cnt
        for name, v in (("ms", ms), ("hbp", hbp), ("lost", lost)):
            cnt += 1
            tags[name].append((cnt, v))

    for k, (field, first, last) in enumerate(SWEEPS):
        tag_group(k, -k, k)
        for v in range(first, last + 1):
            cnt += 1
            events.append(dict(DEFAULTS, pkt_cnt=cnt, **{field: v}))
    tag_group(0x1FFFFFFF, -524288, 0xFFFFF)
    return events, tags


def test_pattern_reads_back_as_the_sweeps(pattern_file):
    run = pkt64.read(pattern_file)
    events, tags = expected_pattern()
    assert run.end == pkt64.End("end_of_input", 1429, 0)
    assert run.unrecognised == 0
    assert len(run.events) == 1399
    for name in ("pkt_cnt",) + pkt64.EVENT_DTYPE.names[1:]:
        assert run.events[name].tolist() == [e[name] for e in events], name
    assert run.elapsed_time.tolist() == tags["ms"]
    assert run.horiz_bed_pos["pkt_cnt"].tolist() == [c for c, _ in tags["hbp"]]
    assert run.horiz_bed_pos["hbp_se"].tolist() == [v for _, v in tags["hbp"]]
    assert run.horiz_bed_pos["hbp"].tolist() == [v & 0xFFFFF for _, v in tags["hbp"]]
    assert run.lost_event_tally.tolist() == tags["lost"]


def test_test_pattern_bytes_are_what_pkt64gen_writes(pattern_file):
    data = pkt64.test_pattern()
    assert data == pattern_file.read_bytes()
    words = np.frombuffer(data, dtype=pkt64.PACKET_DTYPE)
    assert list(zip(words["ew1"].tolist(), words["ew2"].tolist())) == golden_words()


def ev(**fields):
    return dict(DEFAULTS, **fields)


# Every fixture: (events, elapsed_time, horiz_bed_pos, lost_event_tally,
# unrecognised, end), worked from the bytes and the comment of each file.
FIXTURE_CASES = {
    "empty": ([], [], [], [], 0, pkt64.End("end_of_input", 0, 0)),
    "fragment_3": ([], [], [], [], 0, pkt64.End("end_of_input", 0, 3)),
    "fragment_7_out_of_sync": ([], [], [], [], 0, pkt64.End("end_of_input", 0, 7)),
    "packets_then_fragment_5": ([ev(pkt_cnt=1)], [(2, 8)], [], [], 0, pkt64.End("end_of_input", 2, 5)),
    "only_unrecognised_tags": ([], [], [], [], 3, pkt64.End("end_of_input", 3, 0)),
    "ignored_bits_set": ([ev(pkt_cnt=1)], [(2, 70196)], [], [], 0, pkt64.End("end_of_input", 2, 0)),
    "widest_values": (
        [dict(pkt_cnt=1, ax=63, bx=63, xe=255, ay=127, by=127, ae=255, be=255, tof=-1, prompt=1),
         ev(pkt_cnt=2, ay=100, by=127)],
        [], [(3, 0xF01234, 15733300)], [(4, 16777215)], 0, pkt64.End("end_of_input", 4, 0)),
    "first_packet_ew1_sync_set": ([], [], [], [], 0, pkt64.End("out_of_sync", 0, 0, 0, (0x80010000, 0xC0000000))),
    "both_sync_bits_wrong": ([], [], [], [], 0, pkt64.End("out_of_sync", 0, 0, 0, (0x80010000, 0x40000000))),
    "read_4_bytes_off": ([], [], [], [], 0, pkt64.End("out_of_sync", 0, 0, 0, (0xC0000000, 0x00010000))),
    "words_swapped": ([], [], [], [], 0, pkt64.End("out_of_sync", 0, 0, 0, (0xC0000000, 0x00010000))),
    "ew2_sync_clear_after_two": ([ev(pkt_cnt=1), ev(pkt_cnt=2)], [], [], [], 0,
                                 pkt64.End("out_of_sync", 2, 0, 16, (0x00010000, 0x40000000))),
}


def check(run, case):
    events, et, hbp, let, unrecognised, end = case
    names = pkt64.EVENT_DTYPE.names
    assert run.events.tolist() == [tuple(e[n] for n in names) for e in events]
    assert run.elapsed_time.tolist() == et
    assert run.horiz_bed_pos.tolist() == hbp
    assert run.lost_event_tally.tolist() == let
    assert run.unrecognised == unrecognised
    assert run.end == end


def concatenated(batches):
    return pkt64.Result(*(np.concatenate([getattr(b, f) for b in batches]) for f in pkt64.Result._fields[:4]),
                        sum(b.unrecognised for b in batches), batches[-1].end)


@pytest.mark.parametrize("name", sorted(FIXTURE_CASES))
def test_fixture_end_states(name, tmp_path):
    data = fixture_bytes(name)
    path = tmp_path / "in.bin"
    path.write_bytes(data)
    case = FIXTURE_CASES[name]
    check(pkt64.read(path), case)
    check(pkt64.decode(data), case)
    check(pkt64.decode(np.frombuffer(data, dtype=np.uint8)), case)
    for batch in (1, 2, 1 << 20):
        batches = list(pkt64.iter_read(path, batch=batch))
        assert all(b.end is None for b in batches[:-1]) and batches[-1].end is not None
        assert all(len(b.events) + len(b.elapsed_time) + len(b.horiz_bed_pos) + len(b.lost_event_tally)
                   + b.unrecognised <= batch for b in batches)
        check(concatenated(batches), case)


@pytest.mark.parametrize("name", [n for n, c in sorted(FIXTURE_CASES.items()) if c[5].kind == "out_of_sync"])
def test_strict_raises_sync_error_after_the_packets_before_it(name, tmp_path):
    path = tmp_path / "in.bin"
    path.write_bytes(fixture_bytes(name))
    end = FIXTURE_CASES[name][5]
    for call in (lambda: pkt64.read(path, strict=True), lambda: pkt64.decode(path.read_bytes(), strict=True)):
        with pytest.raises(pkt64.SyncError) as e:
            call()
        assert isinstance(e.value, ValueError)
        assert (e.value.count, e.value.offset, e.value.words) == (end.count, end.offset, end.words)
    for batch in (1, 1 << 20):
        good = []
        with pytest.raises(pkt64.SyncError):
            for b in pkt64.iter_read(path, batch=batch, strict=True):
                assert b.end is None
                good.append(len(b.events))
        assert sum(good) == len(FIXTURE_CASES[name][0])


def test_files_that_cannot_be_opened_or_read_raise_os_error(tmp_path):
    missing = tmp_path / "missing.bin"
    for call in (pkt64.read, pkt64.iter_read):
        with pytest.raises(FileNotFoundError) as e:
            call(missing)
        assert (e.value.errno, e.value.filename) == (errno.ENOENT, str(missing))
    # A directory opens for reading and fails at the first read.
    for call in (pkt64.read, lambda p: list(pkt64.iter_read(p))):
        with pytest.raises(IsADirectoryError) as e:
            call(tmp_path)
        assert (e.value.errno, e.value.filename) == (errno.EISDIR, str(tmp_path))
    with pytest.raises(FileNotFoundError):
        pkt64.read(b"-")  # a lone dash is a file name, not standard input


def test_decode_takes_words_and_packets_arrays():
    data = fixture_bytes("widest_values") + b"\x01\x02\x03\x04"
    words = np.frombuffer(data, dtype="<u4").astype(np.uint32)  # host order
    run = pkt64.decode(words)
    assert run.end == pkt64.End("end_of_input", 4, 4)  # the odd last word is a fragment
    check(pkt64.decode(words[:-1]), FIXTURE_CASES["widest_values"])
    check(pkt64.decode(np.frombuffer(data[:-4], dtype="<u8").astype(np.uint64)), FIXTURE_CASES["widest_values"])
    with pytest.raises(TypeError):
        pkt64.decode(np.zeros(4, dtype=np.int32))


def test_a_fifo_is_read_as_its_packets_arrive_without_holding_the_gil(tmp_path, pattern_file):
    # The writer below is Python code: if reading or opening held the GIL
    # while the reader waits for bytes, it could never run.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = pattern_file.read_bytes()
    got = {}
    t = threading.Thread(target=lambda: got.update(run=pkt64.read(fifo)))
    t.start()
    with open(fifo, "wb", buffering=0) as w:
        for i in range(0, len(data), 1000):
            w.write(data[i:i + 1000])
    t.join(timeout=60)
    assert not t.is_alive()
    assert got["run"].end == pkt64.End("end_of_input", 1429, 0)
    assert len(got["run"].events) == 1399


def test_iter_read_closes_its_file_when_dropped_or_left(pattern_file):
    path = pattern_file
    fds = len(os.listdir("/proc/self/fd"))
    it = pkt64.iter_read(path, batch=10)
    next(it)
    del it
    assert len(os.listdir("/proc/self/fd")) == fds
    with pkt64.iter_read(path, batch=10) as batches:
        assert len(next(batches).events) == 7  # the first tag group, then ax 0 to 6
        assert len(os.listdir("/proc/self/fd")) == fds + 1
    assert len(os.listdir("/proc/self/fd")) == fds
    assert list(batches) == []


def test_the_readme_session_prints_what_it_shows(pattern_file, monkeypatch):
    import doctest
    import re

    from conftest import ROOT

    text = (ROOT / "README.md").read_text()
    session = re.search(r"^## Python$.*?```python\n(.*?)```", text, re.S | re.M).group(1)
    monkeypatch.chdir(pattern_file.parent)
    test = doctest.DocTestParser().get_doctest(session, {}, "README", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0 and runner.tries == 4
