#!/usr/bin/env python3
"""Writes the expected test pattern of pkt64gen into two files beside this
one, one line per packet, both in file order:

  pattern.txt          "index ew1 ew2", the words in hexadecimal;
  pattern_fields.csv   the packet's kind and the values a reader decodes
                       from it, under a header line:
                       index,kind,ax,bx,xe,ay,by,ae,be,tof,prompt,ms,hbp,hbp_se,lost
                       kind is EVENT, TAG64_ElapsedTime, TAG64_HorizBedPos or
                       TAG64_LostEventTally; a kind's own fields are given
                       (tof signed; hbp the raw payload, hbp_se its signed
                       value), the others are empty.

This is an oracle independent of the C++ code: the packets are packed bit by
bit from the bit maps of the event and tag packets, and the sequence follows
the pattern's layout in doc/format.md (tag groups, nine sweeps, final tags).
The fields are the values each packet was packed from, so the tests read the
layout here instead of restating it. Run it only when the format or the
pattern itself changes, never to match the programs:
    python3 make_pattern.py
"""

import os

# Event bit maps: (field, bit of the field) for word bits 0..31.
EW1 = ([("ax", i) for i in range(6)] + [("xe", 6), ("ae", 7)] + [("ay", i) for i in range(7)]
       + [("ae", 6)] + [("xe", i) for i in range(3)] + [("ae", i) for i in range(6)]
       + [("tof", i) for i in range(3)] + [("tof", 6), ("tof", 8), ("0", 0), ("0", 0)])
EW2 = ([("bx", i) for i in range(6)] + [("xe", 7), ("be", 7)] + [("by", i) for i in range(7)]
       + [("be", 6)] + [("xe", i) for i in range(3, 6)] + [("be", i) for i in range(6)]
       + [("tof", i) for i in range(3, 6)] + [("tof", 7), ("0", 0), ("prompt", 0), ("1", 0)])
assert len(EW1) == 32 and len(EW2) == 32

EVENT_FIELDS = ("ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt")
COLUMNS = ("index", "kind") + EVENT_FIELDS + ("ms", "hbp", "hbp_se", "lost")
DEFAULTS = dict(ax=0, bx=0, xe=1, ay=0, by=0, ae=0, be=0, tof=0, prompt=1)


def event(**fields):
    values = dict(DEFAULTS, **fields)
    f = dict(values, **{"0": 0, "1": 1})
    f["tof"] &= 0x1FF  # the 9-bit two's-complement pattern
    words = []
    for bitmap in (EW1, EW2):
        w = 0
        for pos, (name, bit) in enumerate(bitmap):
            w |= ((f[name] >> bit) & 1) << pos
        words.append(w)
    return "EVENT", values, tuple(words)


def elapsed_time(ms):
    return "TAG64_ElapsedTime", dict(ms=ms), (0x40000000 | (ms & 0xFFFF), 0x80008000 | ((ms >> 16) & 0x1FFF))


def horiz_bed_pos(hbp):
    v = hbp & 0xFFFFF  # 20-bit two's complement; payload bits 20-23 stay 0
    return "TAG64_HorizBedPos", dict(hbp=v, hbp_se=hbp), (0x40000000 | (v & 0xFFFF), 0x8000C400 | (v >> 16))


def lost_event_tally(lost):
    return "TAG64_LostEventTally", dict(lost=lost), (0x40000000 | (lost & 0xFFFF), 0x8000BC00 | ((lost >> 16) & 0xF))


SWEEPS = [("ax", 0, 39), ("bx", 0, 39), ("xe", 1, 133), ("ay", 0, 79), ("by", 0, 79),
          ("ae", 0, 255), ("be", 0, 255), ("tof", -256, 255), ("prompt", 0, 1)]

packets = []
for k, (name, first, last) in enumerate(SWEEPS):
    # tag group k stands before sweep k + 1
    packets += [elapsed_time(k), horiz_bed_pos(-k), lost_event_tally(k)]
    packets += [event(**{name: v}) for v in range(first, last + 1)]
packets += [elapsed_time(0x1FFFFFFF), horiz_bed_pos(-524288), lost_event_tally(0xFFFFF)]
assert len(packets) == 1429

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "pattern.txt"), "w", newline="\n") as words, \
        open(os.path.join(here, "pattern_fields.csv"), "w", newline="\n") as fields:
    fields.write(",".join(COLUMNS) + "\n")
    for i, (kind, values, (ew1, ew2)) in enumerate(packets):
        words.write(f"{i} {ew1:08x} {ew2:08x}\n")
        row = dict(values, index=i, kind=kind)
        fields.write(",".join(str(row.get(c, "")) for c in COLUMNS) + "\n")
