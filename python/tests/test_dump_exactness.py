"""The arrays hold exactly what pkt64dump prints: lines formatted from them
with the dump's own format strings equal its output byte for byte."""

import subprocess

import numpy as np

import pkt64

# pkt64dump's format strings, %I64d written as Python's %d.
EVENT = (" EVENT: pkt_cnt: %d ew2 ew1(h): %8x %8x ax bx: %2d %2d xe %3d ay by: %2d %2d ae,be: %3d %3d"
         " tof(h): %3x tof_se(d): %4d prompt: %1d\n")
ELAPSED_TIME = " TAG64_ElapsedTime:    pkt_cnt: %d ew2 ew1(h): %8x %8x ms(h): %7x ms(d): %9d\n"
HORIZ_BED_POS = " TAG64_HorizBedPos:    pkt_cnt: %d ew2 ew1(h): %8x %8x hbp(h):   %6x hbp_se(d): %8d\n"
LOST_EVENT_TALLY = " TAG64_LostEventTally: pkt_cnt: %d ew2 ew1(h): %8x %8x lost(d): %7d\n"
SYNC_ERROR = " PACKET SYNC ERROR 64_bit_word_cnt: %d ew1 ew2: %x %x\n"


def random_packets(n, rng):
    """n - 1 in-sync packets with random bits everywhere (half of the tags
    given one of the three codes), then one out of sync."""
    ew1 = rng.integers(0, 1 << 32, n, dtype=np.uint64).astype(np.uint32) & 0x7FFFFFFF
    ew2 = rng.integers(0, 1 << 32, n, dtype=np.uint64).astype(np.uint32) | 0x80000000
    tag = rng.random(n) < 0.3
    ew1[tag] |= 0x40000000
    ew1[~tag] &= 0x3FFFFFFF
    code = rng.integers(0, 4, n)
    low = ew2 & 0xFFFF00FF
    ew2 = np.where(tag & (code == 1), (low & 0xFFFF1FFF) | 0x8000 | (ew2 & 0x1F00), ew2)
    ew2 = np.where(tag & (code == 2), low | 0xC400, ew2)
    ew2 = np.where(tag & (code == 3), low | 0xBC00 | (ew2 & 0x0300), ew2)
    ew1[-1], ew2[-1] = 0x80010000, 0xC0000000
    return ew1.astype(np.uint32), ew2.astype(np.uint32)


def lines(run, ew1, ew2):
    def words(cnt):
        i = np.asarray(cnt, dtype=np.int64) - 1
        return ew2[i].tolist(), ew1[i].tolist()

    out = []
    e = run.events
    w2, w1 = words(e["pkt_cnt"])
    cols = [e[n].tolist() for n in ("pkt_cnt", "ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt")]
    for c, a2, a1, ax, bx, xe, ay, by, ae, be, tof, prompt in zip(cols[0], w2, w1, *cols[1:]):
        out.append((c, EVENT % (c, a2, a1, ax, bx, xe, ay, by, ae, be, tof & 0x1FF, tof, prompt)))
    t = run.elapsed_time
    for c, a2, a1, ms in zip(t["pkt_cnt"].tolist(), *words(t["pkt_cnt"]), t["ms"].tolist()):
        out.append((c, ELAPSED_TIME % (c, a2, a1, ms, ms)))
    t = run.horiz_bed_pos
    for c, a2, a1, hbp, se in zip(t["pkt_cnt"].tolist(), *words(t["pkt_cnt"]), t["hbp"].tolist(),
                                  t["hbp_se"].tolist()):
        out.append((c, HORIZ_BED_POS % (c, a2, a1, hbp, se)))
    t = run.lost_event_tally
    for c, a2, a1, lost in zip(t["pkt_cnt"].tolist(), *words(t["pkt_cnt"]), t["lost"].tolist()):
        out.append((c, LOST_EVENT_TALLY % (c, a2, a1, lost)))
    out.sort()
    text = "".join(line for _, line in out)
    if run.end.kind == "out_of_sync":
        text += SYNC_ERROR % (run.end.count, *run.end.words)
    return text.encode()


def test_lines_from_the_arrays_are_byte_identical_to_pkt64dump(tmp_path, pkt64dump):
    ew1, ew2 = random_packets(100_000, np.random.default_rng(100_000))
    packets = np.empty(len(ew1), dtype=pkt64.PACKET_DTYPE)
    packets["ew1"], packets["ew2"] = ew1, ew2
    path = tmp_path / "random.bin"
    pkt64.write(path, packets)

    run = pkt64.read(path)
    assert run.end == pkt64.End("out_of_sync", 99_999, 0, 799_992, (0x80010000, 0xC0000000))
    # Every kind occurs often enough to matter.
    assert min(len(run.elapsed_time), len(run.horiz_bed_pos), len(run.lost_event_tally), run.unrecognised) > 1000

    dump = subprocess.run([pkt64dump, str(path)], capture_output=True)
    assert dump.returncode == 1 and dump.stderr == b""
    assert lines(run, ew1, ew2) == dump.stdout
