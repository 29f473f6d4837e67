"""The other yardstick for pkt64.read: what a user writes by hand with
struct, one packet at a time, into the same arrays (the sync rule, the
fragment rule and the tag split included). Two versions:

decode_file          the loop as one writes it: unpack a packet, then a
                     small function per kind of packet, as the format is
                     organised;
decode_file_inlined  the same rules with every field's shifts and masks
                     written out inside the loop: the fastest struct loop we
                     could write.
"""

import struct

import numpy as np

from numpy_decoder import ELAPSED_TIME_DTYPE, EVENT_DTYPE, HORIZ_BED_POS_DTYPE, LOST_EVENT_TALLY_DTYPE


def bits(w, lo, n):
    return (w >> lo) & ((1 << n) - 1)


def decode_event(ew1, ew2):
    tof = bits(ew1, 25, 3) | bits(ew2, 25, 3) << 3 | bits(ew1, 28, 1) << 6 | bits(ew2, 28, 1) << 7 \
        | bits(ew1, 29, 1) << 8
    return (bits(ew1, 0, 6), bits(ew2, 0, 6),
            bits(ew1, 16, 3) | bits(ew2, 16, 3) << 3 | bits(ew1, 6, 1) << 6 | bits(ew2, 6, 1) << 7,
            bits(ew1, 8, 7), bits(ew2, 8, 7),
            bits(ew1, 19, 6) | bits(ew1, 15, 1) << 6 | bits(ew1, 7, 1) << 7,
            bits(ew2, 19, 6) | bits(ew2, 15, 1) << 6 | bits(ew2, 7, 1) << 7,
            tof - 512 if tof & 0x100 else tof, bits(ew2, 30, 1))


def classify_tag(ew2):
    if ew2 & 0xE000 == 0x8000:
        return "elapsed_time"
    if ew2 & 0xFF00 == 0xC400:
        return "horiz_bed_pos"
    if ew2 & 0xFC00 == 0xBC00:
        return "lost_event_tally"
    return "unrecognised"


def payload(ew1, ew2, high_bits):
    return bits(ew1, 0, 16) | bits(ew2, 0, high_bits) << 16


def arrays(events, et, hbp, let, unrecognised, end):
    return (np.array(events, dtype=EVENT_DTYPE), np.array(et, dtype=ELAPSED_TIME_DTYPE),
            np.array(hbp, dtype=HORIZ_BED_POS_DTYPE), np.array(let, dtype=LOST_EVENT_TALLY_DTYPE), unrecognised, end)


def decode_file(path):
    """The same tuple as numpy_decoder.decode_file."""
    with open(path, "rb") as f:
        data = f.read()
    n = len(data) // 8
    out = {"events": [], "elapsed_time": [], "horiz_bed_pos": [], "lost_event_tally": []}
    unrecognised = 0
    end = ("end_of_input", n, len(data) % 8, None, None)
    cnt = 0
    for i in range(n):
        ew1, ew2 = struct.unpack_from("<II", data, 8 * i)
        if ew1 & 0x80000000 or not ew2 & 0x80000000:
            end = ("out_of_sync", cnt, 0, 8 * cnt, (ew1, ew2))
            break
        cnt += 1
        if not ew1 & 0x40000000:
            out["events"].append((cnt, *decode_event(ew1, ew2)))
            continue
        kind = classify_tag(ew2)
        if kind == "elapsed_time":
            out[kind].append((cnt, payload(ew1, ew2, 13)))
        elif kind == "horiz_bed_pos":
            v = payload(ew1, ew2, 8)
            out[kind].append((cnt, v, (v & 0xFFFFF) - 0x100000 if v & 0x80000 else v))  # sign from bit 19
        elif kind == "lost_event_tally":
            out[kind].append((cnt, payload(ew1, ew2, 8)))
        else:
            unrecognised += 1
    return arrays(out["events"], out["elapsed_time"], out["horiz_bed_pos"], out["lost_event_tally"], unrecognised,
                  end)


def decode_file_inlined(path):
    """decode_file with everything written out in the loop."""
    with open(path, "rb") as f:
        data = f.read()
    n = len(data) // 8
    events, et, hbp, let = [], [], [], []
    unrecognised = 0
    end = ("end_of_input", n, len(data) % 8, None, None)
    cnt = 0
    for ew1, ew2 in struct.iter_unpack("<II", memoryview(data)[:8 * n]):
        if ew1 & 0x80000000 or not ew2 & 0x80000000:
            end = ("out_of_sync", cnt, 0, 8 * cnt, (ew1, ew2))
            break
        cnt += 1
        if not ew1 & 0x40000000:
            tof = ((ew1 >> 25) & 7) | ((ew2 >> 25) & 7) << 3 | ((ew1 >> 28) & 1) << 6 | ((ew2 >> 28) & 1) << 7 \
                | ((ew1 >> 29) & 1) << 8
            events.append((cnt, ew1 & 0x3F, ew2 & 0x3F,
                           ((ew1 >> 16) & 7) | ((ew2 >> 16) & 7) << 3 | ((ew1 >> 6) & 1) << 6 | ((ew2 >> 6) & 1) << 7,
                           (ew1 >> 8) & 0x7F, (ew2 >> 8) & 0x7F,
                           ((ew1 >> 19) & 0x3F) | ((ew1 >> 15) & 1) << 6 | ((ew1 >> 7) & 1) << 7,
                           ((ew2 >> 19) & 0x3F) | ((ew2 >> 15) & 1) << 6 | ((ew2 >> 7) & 1) << 7,
                           tof - 512 if tof & 0x100 else tof, (ew2 >> 30) & 1))
        elif ew2 & 0xE000 == 0x8000:
            et.append((cnt, (ew1 & 0xFFFF) | (ew2 & 0x1FFF) << 16))
        elif ew2 & 0xFF00 == 0xC400:
            v = (ew1 & 0xFFFF) | (ew2 & 0xFF) << 16
            hbp.append((cnt, v, (v & 0xFFFFF) - 0x100000 if v & 0x80000 else v))
        elif ew2 & 0xFC00 == 0xBC00:
            let.append((cnt, (ew1 & 0xFFFF) | (ew2 & 0xFF) << 16))
        else:
            unrecognised += 1
    return arrays(events, et, hbp, let, unrecognised, end)
