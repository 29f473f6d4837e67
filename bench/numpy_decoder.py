"""The yardstick for pkt64.read: the fastest pure-Python decoder of a packet
file into the same arrays that we could write, with numpy alone.

It reads the file with numpy.fromfile, drops a trailing fragment, finds the
first packet out of sync and stops there, splits events from tags, takes
every field apart with shifts and masks on whole arrays, classifies the tags
by their codes and fills the same structured arrays as pkt64.read (same
dtypes, same order). bench/python_bench.py checks that both give equal
results before timing them.
"""

import numpy as np

EVENT_DTYPE = np.dtype({"names": ["pkt_cnt", "ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt"],
                        "formats": ["u8", "u1", "u1", "u1", "u1", "u1", "u1", "u1", "i2", "?"],
                        "offsets": [0, 8, 9, 10, 11, 12, 13, 14, 15, 17], "itemsize": 18})
ELAPSED_TIME_DTYPE = np.dtype({"names": ["pkt_cnt", "ms"], "formats": ["u8", "u4"], "offsets": [0, 8],
                               "itemsize": 12})
HORIZ_BED_POS_DTYPE = np.dtype({"names": ["pkt_cnt", "hbp", "hbp_se"], "formats": ["u8", "u4", "i4"],
                                "offsets": [0, 8, 12], "itemsize": 16})
LOST_EVENT_TALLY_DTYPE = np.dtype({"names": ["pkt_cnt", "lost"], "formats": ["u8", "u4"], "offsets": [0, 8],
                                   "itemsize": 12})


def bits(w, lo, n):
    """Bits lo..lo+n-1 of every word, at bit 0."""
    return (w >> np.uint32(lo)) & np.uint32((1 << n) - 1)


def decode_file(path):
    """(events, elapsed_time, horiz_bed_pos, lost_event_tally, unrecognised,
    (end kind, count, fragment, offset, words)), like pkt64.read."""
    raw = np.fromfile(path, dtype=np.uint8)
    n = raw.size // 8
    fragment = raw.size % 8
    words = raw[:8 * n].view("<u4").reshape(n, 2)
    ew1, ew2 = words[:, 0], words[:, 1]

    # The sync rule: stop before the first packet with ew1 bit 31 set or ew2 bit 31 clear.
    bad = np.flatnonzero((ew1 >> 31) | (~ew2 >> 31))
    end = ("end_of_input", n, fragment, None, None)
    if bad.size:
        k = int(bad[0])
        end = ("out_of_sync", k, 0, 8 * k, (int(ew1[k]), int(ew2[k])))
        n = k
        ew1, ew2 = ew1[:n], ew2[:n]

    pkt_cnt = np.arange(1, n + 1, dtype=np.uint64)
    tag = (ew1 & np.uint32(0x40000000)) != 0

    e1, e2 = ew1[~tag], ew2[~tag]
    ev = np.empty(e1.size, dtype=EVENT_DTYPE)
    ev["pkt_cnt"] = pkt_cnt[~tag]
    ev["ax"] = bits(e1, 0, 6)
    ev["bx"] = bits(e2, 0, 6)
    ev["xe"] = bits(e1, 16, 3) | bits(e2, 16, 3) << 3 | bits(e1, 6, 1) << 6 | bits(e2, 6, 1) << 7
    ev["ay"] = bits(e1, 8, 7)
    ev["by"] = bits(e2, 8, 7)
    ev["ae"] = bits(e1, 19, 6) | bits(e1, 15, 1) << 6 | bits(e1, 7, 1) << 7
    ev["be"] = bits(e2, 19, 6) | bits(e2, 15, 1) << 6 | bits(e2, 7, 1) << 7
    tof = (bits(e1, 25, 3) | bits(e2, 25, 3) << 3 | bits(e1, 28, 1) << 6 | bits(e2, 28, 1) << 7
           | bits(e1, 29, 1) << 8).astype(np.int16)
    ev["tof"] = tof - ((tof & 0x100) << 1)  # sign-extend 9 bits
    ev["prompt"] = bits(e2, 30, 1)

    t1, t2, tcnt = ew1[tag], ew2[tag], pkt_cnt[tag]
    is_et = (t2 & np.uint32(0xE000)) == 0x8000
    is_hbp = (t2 & np.uint32(0xFF00)) == 0xC400
    is_let = (t2 & np.uint32(0xFC00)) == 0xBC00

    et = np.empty(int(is_et.sum()), dtype=ELAPSED_TIME_DTYPE)
    et["pkt_cnt"] = tcnt[is_et]
    et["ms"] = bits(t1[is_et], 0, 16) | bits(t2[is_et], 0, 13) << 16

    hbp = np.empty(int(is_hbp.sum()), dtype=HORIZ_BED_POS_DTYPE)
    hbp["pkt_cnt"] = tcnt[is_hbp]
    raw_hbp = bits(t1[is_hbp], 0, 16) | bits(t2[is_hbp], 0, 8) << 16
    hbp["hbp"] = raw_hbp
    hbp["hbp_se"] = np.where(raw_hbp & 0x80000, raw_hbp | np.uint32(0xFFF00000), raw_hbp).view(np.int32)

    let = np.empty(int(is_let.sum()), dtype=LOST_EVENT_TALLY_DTYPE)
    let["pkt_cnt"] = tcnt[is_let]
    let["lost"] = bits(t1[is_let], 0, 16) | bits(t2[is_let], 0, 8) << 16

    unrecognised = int(t1.size - et.size - hbp.size - let.size)
    return ev, et, hbp, let, unrecognised, end
