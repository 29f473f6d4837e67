#!/usr/bin/python3
"""Damaged packet files for bench/recovery.sh, the same bytes on every run.

  damage.py gaps IN OUT N SPAN   N gaps in the first SPAN bytes of IN, the
                                 rest copied: by turns a zero byte inserted
                                 as byte 7 of a packet (its ew2 sync bit
                                 clear, and every packet after it one byte
                                 further along) and a packet's ew1 sync bit
                                 set (bit 7 of its byte 3)
  damage.py every IN OUT STEP    a zero byte inserted as byte 7 of the packet
                                 at every STEP bytes of IN: a gap of 9 bytes
                                 every STEP + 1
  damage.py random OUT SIZE      SIZE random bytes

Each damaged place starts on a packet of IN (IN's whole packets from byte 0);
STEP and SPAN / N are rounded down to whole packets.
"""
import random
import shutil
import sys

BLOCK = 1 << 24


def insert_zero(b, at):
    """b with a zero byte inserted as byte 7 of the packet at `at`."""
    return b[: at + 7] + b"\0" + b[at + 7 :]


def gaps(src, dst, n, span):
    step = max(8, span // n // 8 * 8)
    with open(src, "rb") as f, open(dst, "wb") as out:
        head = bytearray(f.read(step * n))
        pieces = []
        for k in range(n):
            piece = bytes(head[k * step : (k + 1) * step])
            if k % 2 == 0:
                piece = insert_zero(piece, 0)
            else:
                piece = bytes([piece[0], piece[1], piece[2], piece[3] | 0x80]) + piece[4:]
            pieces.append(piece)
        out.write(b"".join(pieces))
        shutil.copyfileobj(f, out, BLOCK)


def every(src, dst, step):
    step = max(8, step // 8 * 8)
    with open(src, "rb") as f, open(dst, "wb") as out:
        while True:
            block = f.read(BLOCK // step * step)
            if not block:
                break
            out.write(b"".join(insert_zero(block[i : i + step], 0) if i + 8 <= len(block) else block[i : i + step]
                               for i in range(0, len(block), step)))


def random_bytes(dst, size):
    r = random.Random(20261222)
    with open(dst, "wb") as out:
        for at in range(0, size, BLOCK):
            out.write(r.randbytes(min(BLOCK, size - at)))


def main(argv):
    if len(argv) == 6 and argv[1] == "gaps":
        gaps(argv[2], argv[3], int(argv[4]), int(argv[5]))
    elif len(argv) == 5 and argv[1] == "every":
        every(argv[2], argv[3], int(argv[4]))
    elif len(argv) == 4 and argv[1] == "random":
        random_bytes(argv[2], int(argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
