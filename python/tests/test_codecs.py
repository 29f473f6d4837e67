"""Encoding: worked examples of the format, and encode -> write -> read."""

import numpy as np
import pytest

import pkt64

FIELDS = ("ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt")

# Worked by hand from the bit map: fields ax bx xe ay by ae be tof prompt,
# then ew1 and ew2.
EVENT_CASES = [
    ((0, 0, 1, 0, 0, 0, 0, 0, 1), 0x00010000, 0xC0000000),
    ((39, 0, 1, 0, 0, 0, 0, 0, 1), 0x00010027, 0xC0000000),
    ((0, 0, 133, 0, 0, 0, 0, 0, 1), 0x00050000, 0xC0000040),
    ((0, 0, 1, 0, 0, 0, 0, -256, 1), 0x20010000, 0xC0000000),
    ((0, 0, 1, 0, 0, 0, 0, -1, 1), 0x3E010000, 0xDE000000),
    ((0, 0, 1, 0, 0, 0, 0, 255, 1), 0x1E010000, 0xDE000000),
    ((0, 0, 1, 0, 0, 0, 200, 0, 0), 0x00010000, 0x80408080),
    ((63, 63, 255, 127, 127, 255, 255, -1, 1), 0x3FFFFFFF, 0xDFFFFFFF),
    ((5, 17, 165, 66, 9, 195, 60, -100, 0), 0x281DC285, 0x97E40951),
]

# (encoder, argument, ew1, ew2)
TAG_CASES = [
    (pkt64.encode_elapsed_time, 0, 0x40000000, 0x80008000),
    (pkt64.encode_elapsed_time, 0x1FFFFFFF, 0x4000FFFF, 0x80009FFF),
    (pkt64.encode_elapsed_time, 0x20000000, 0x40000000, 0x80008000),  # cut to 29 bits
    (pkt64.encode_horiz_bed_pos, -1, 0x4000FFFF, 0x8000C40F),
    (pkt64.encode_horiz_bed_pos, -8, 0x4000FFF8, 0x8000C40F),
    (pkt64.encode_horiz_bed_pos, 524287, 0x4000FFFF, 0x8000C407),
    (pkt64.encode_horiz_bed_pos, -524288, 0x40000000, 0x8000C408),
    (pkt64.encode_lost_event_tally, 8, 0x40000008, 0x8000BC00),
    (pkt64.encode_lost_event_tally, 0xFFFFF, 0x4000FFFF, 0x8000BC0F),
]


def words(packets):
    return list(zip(packets["ew1"].tolist(), packets["ew2"].tolist()))


def test_encoders_give_the_worked_examples():
    fields = {name: [c[0][i] for c in EVENT_CASES] for i, name in enumerate(FIELDS)}
    packets = pkt64.encode_events(**fields)
    assert packets.dtype == pkt64.PACKET_DTYPE
    assert words(packets) == [(c[1], c[2]) for c in EVENT_CASES]
    # The bytes are the file's: ew1 first, each word least significant byte first.
    assert packets[-1].tobytes() == bytes.fromhex("85c21d28 5109e497")
    for encode, arg, ew1, ew2 in TAG_CASES:
        assert words(encode(arg)) == [(ew1, ew2)], (encode.__name__, arg)


def test_encode_events_cuts_values_to_their_widths_and_broadcasts():
    # ax 64 is carried as 0, tof 256 as -256 and -257 as 255.
    run = pkt64.decode(pkt64.encode_events(ax=[64, 1], tof=[256, -257], xe=7))
    assert run.events[["ax", "tof", "xe", "prompt"]].tolist() == [(0, -256, 7, False), (1, 255, 7, False)]
    for bad in (dict(az=1), dict(ax=1.5), dict(tof=2**70)):
        with pytest.raises(TypeError):
            pkt64.encode_events(**bad)
    with pytest.raises(TypeError):
        pkt64.encode_elapsed_time(0.5)


def test_random_fields_round_trip_through_a_file(tmp_path):
    rng = np.random.default_rng(11)
    n = 50_000
    events = np.zeros(n, dtype=pkt64.EVENT_DTYPE)
    for name, lo, hi in (("ax", 0, 64), ("bx", 0, 64), ("xe", 0, 256), ("ay", 0, 128), ("by", 0, 128),
                         ("ae", 0, 256), ("be", 0, 256), ("tof", -256, 256), ("prompt", 0, 2)):
        events[name] = rng.integers(lo, hi, n)
    ms = rng.integers(0, 1 << 29, 1000)
    hbp = rng.integers(-(1 << 19), 1 << 19, 1000)
    lost = rng.integers(0, 1 << 20, 1000)
    packets = np.concatenate([pkt64.encode_events(events), pkt64.encode_elapsed_time(ms),
                              pkt64.encode_horiz_bed_pos(hbp), pkt64.encode_lost_event_tally(lost)])
    order = rng.permutation(len(packets))
    path = tmp_path / "run.bin"
    pkt64.write(path, packets[order])
    assert path.stat().st_size == 8 * len(packets)

    run = pkt64.read(path)
    assert run.end == pkt64.End("end_of_input", len(packets), 0)
    place = np.argsort(order)  # where each packet went in the file, from 0
    assert (run.events["pkt_cnt"] == np.sort(place[:n]) + 1).all()
    got = run.events[np.argsort(np.argsort(place[:n]))]
    for name in FIELDS:
        assert (got[name] == events[name]).all(), name
    for arr, name, values, first in ((run.elapsed_time, "ms", ms, n), (run.horiz_bed_pos, "hbp_se", hbp, n + 1000),
                                     (run.lost_event_tally, "lost", lost, n + 2000)):
        where = place[first:first + 1000]
        assert (arr["pkt_cnt"] == np.sort(where) + 1).all()
        assert (arr[name] == values[np.argsort(where)]).all(), name
