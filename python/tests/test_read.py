"""Reading: the test pattern, every end state of the fixtures, errors, batches."""

import csv
import errno
import os
import pathlib
import threading

import numpy as np
import pytest
from conftest import ROOT, fixture_bytes, golden_words

import pkt64

# An event packet with xe 1 and prompt 1, the rest 0: the fixtures' events
# start from it.
DEFAULTS = dict(ax=0, bx=0, xe=1, ay=0, by=0, ae=0, be=0, tof=0, prompt=1)
GOLDEN_FIELDS = ROOT / "tests" / "golden" / "pattern_fields.csv"
# Each tag kind's array in a Result, and its dtype.
TAG_ARRAYS = {"TAG64_ElapsedTime": ("elapsed_time", pkt64.ELAPSED_TIME_DTYPE),
              "TAG64_HorizBedPos": ("horiz_bed_pos", pkt64.HORIZ_BED_POS_DTYPE),
              "TAG64_LostEventTally": ("lost_event_tally", pkt64.LOST_EVENT_TALLY_DTYPE)}


def golden_fields():
    """Every packet of the test pattern as the golden fields file gives it:
    (index, kind, {field: value}) with the kind's own fields only."""
    with open(GOLDEN_FIELDS, newline="") as f:
        rows = list(csv.DictReader(f))
    return [(int(r["index"]), r["kind"], {n: int(v) for n, v in r.items() if n not in ("index", "kind") and v})
            for r in rows]


def expected_pattern():
    """The pattern's events as EVENT_DTYPE record dicts, and for each tag
    array of a Result its records as tuples in the dtype's order."""
    events, tags = [], {name: [] for name, _ in TAG_ARRAYS.values()}
    for i, (index, kind, fields) in enumerate(golden_fields()):
        assert index == i
        fields["pkt_cnt"] = i + 1
        if kind == "EVENT":
            events.append(fields)
        else:
            name, dtype = TAG_ARRAYS[kind]
            tags[name].append(tuple(fields[n] for n in dtype.names))
    return events, tags


def test_pattern_reads_back_as_the_sweeps(pattern_file):
    run = pkt64.read(pattern_file)
    events, tags = expected_pattern()
    assert run.end == pkt64.End("end_of_input", 1429, 0)
    assert run.unrecognised == 0
    assert len(run.events) == 1399
    for name in ("pkt_cnt",) + pkt64.EVENT_DTYPE.names[1:]:
        assert run.events[name].tolist() == [e[name] for e in events], name
    for name, records in tags.items():
        assert getattr(run, name).tolist() == records, name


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
        first_events = sum(kind == "EVENT" for _, kind, _ in golden_fields()[:10])
        assert len(next(batches).events) == first_events
        assert len(os.listdir("/proc/self/fd")) == fds + 1
    assert len(os.listdir("/proc/self/fd")) == fds
    assert list(batches) == []


def test_the_readme_session_prints_what_it_shows(pattern_file, monkeypatch):
    import doctest
    import re

    text = (ROOT / "README.md").read_text()
    session = re.search(r"^## Python$.*?```python\n(.*?)```", text, re.S | re.M).group(1)
    monkeypatch.chdir(pattern_file.parent)
    test = doctest.DocTestParser().get_doctest(session, {}, "README", "README.md", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test)
    assert runner.failures == 0 and runner.tries == 4


def test_ends_and_gaps_say_pkt_cnt_and_bytes_with_the_old_names_as_aliases():
    damaged = bytearray(pkt64.test_pattern())
    damaged[8 * 100 + 3] |= 0x80  # ew1's sync bit in packet 100 (from 0): a gap of one packet
    run = pkt64.decode(bytes(damaged), recover=True)
    [gap] = run.gaps
    words = gap.words
    assert (gap.offset, gap.bytes, gap.pkt_cnt, gap.resynced) == (800, 8, 100, True)
    assert (gap.length, gap.count) == (gap.bytes, gap.pkt_cnt)
    assert gap == pkt64.Gap(800, 8, 100, words, True) == pkt64.Gap(800, length=8, count=100, words=words,
                                                                    resynced=True)
    assert run.end.pkt_cnt == run.end.count == 1428
    assert pkt64.End("end_of_input", count=3) == pkt64.End("end_of_input", pkt_cnt=3) == pkt64.End("end_of_input", 3)
    with pytest.raises(pkt64.SyncError) as e:
        pkt64.decode(bytes(damaged), strict=True)
    assert e.value.pkt_cnt == e.value.count == 100
    for make in (lambda: pkt64.End("end_of_input", 3, count=4), lambda: pkt64.End("end_of_input"),
                 lambda: pkt64.Gap(800, 8, 100, words, True, length=16)):
        with pytest.raises(TypeError):
            make()
