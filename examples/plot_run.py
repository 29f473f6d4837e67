#!/usr/bin/env python3
"""plot_run.py FILE OUT.png: one figure of a run, to look at before any line.

Histograms of the event fields (one bar per value), tof split by prompt, the
position maps of each side (ax against ay, bx against by) and ae against be;
and frame by frame of elapsed time the event rate with the rate corrected
for the lost events, the lost events and the bed position. A histogram or a
map whose counts span decades is drawn on a log scale. Elapsed times far
beyond all the others (as the test pattern's last, 0x1fffffff ms) are left
off the time axis and named under it. Needs pkt64, numpy and matplotlib
(Debian: python3-matplotlib).

Memory stays the same whatever the file's length: the events are read batch
by batch (pkt64.iter_read) into fixed histograms, and the time panels come
from pkt64.frames, which cuts the run into frames on every thread without
decoding an event into memory.

    figure(FILE) is the figure, for use in a notebook; panels(FILE) gives
    the numbers it plots.
"""

import math
import sys

import numpy as np

import pkt64

FIELDS = [("ax", 64), ("bx", 64), ("xe", 256), ("ay", 128), ("by", 128), ("ae", 256), ("be", 256)]
# The maps, by title: (x field, its values), (y field, its values).
MAPS = {"a side: ax by ay": (("ax", 64), ("ay", 128)), "b side: bx by by": (("bx", 64), ("by", 128)),
        "ae by be": (("ae", 256), ("be", 256))}
RATE_FRAMES = 200  # at most, over the time axis
TAIL = 16  # the greatest distinct elapsed times kept, to tell the far ones


def spans_decades(*counts):
    """Whether a histogram is better read on a log scale: its highest bar is
    more than ten times its typical (median) non-empty one."""
    c = np.concatenate([np.asarray(x).ravel() for x in counts])
    c = c[c > 0]
    return bool(c.size) and c.max() > 10 * np.median(c)


def outlying(start):
    """How many of the last of the sorted elapsed times `start` lie far
    beyond the rest: each more than ten times the span of the times before
    it away from them (at least two times stay)."""
    keep = len(start)
    while keep >= 3 and start[keep - 1] - start[keep - 2] > 10 * max(start[keep - 2] - start[0], 1):
        keep -= 1
    return len(start) - keep


def stream(path, batch=1 << 20):
    """One pass over the events, batch by batch: each field's histogram,
    tof by prompt, the maps, the counts of each kind, how the file ended,
    and the least and the TAIL greatest distinct elapsed times."""
    hist = {name: np.zeros(size, np.int64) for name, size in FIELDS}
    tof = {True: np.zeros(512, np.int64), False: np.zeros(512, np.int64)}
    maps = {title: np.zeros((x[1], y[1]), np.int64) for title, (x, y) in MAPS.items()}
    kinds = dict(events=0, prompt=0, elapsed_time=0, horiz_bed_pos=0, lost_event_tally=0, unrecognised=0)
    first_ms, tail, end = None, np.zeros(0, np.int64), None
    fields = [name for name, _ in FIELDS] + ["tof", "prompt"]
    with pkt64.iter_read(path, batch, layout="columns", fields=fields) as batches:
        for b in batches:
            ev = b.events
            for name, size in FIELDS:
                hist[name] += np.bincount(ev[name], minlength=size)
            t = ev["tof"].astype(np.int64) + 256
            prompt = ev["prompt"]
            tof[True] += np.bincount(t[prompt], minlength=512)
            tof[False] += np.bincount(t[~prompt], minlength=512)
            for title, ((x, nx), (y, ny)) in MAPS.items():
                cell = ev[x].astype(np.int64) * ny + ev[y]
                maps[title] += np.bincount(cell, minlength=nx * ny).reshape(nx, ny)
            kinds["events"] += b.events_count
            kinds["prompt"] += int(np.count_nonzero(prompt))
            for k in ("elapsed_time", "horiz_bed_pos", "lost_event_tally"):
                kinds[k] += len(getattr(b, k)["pkt_cnt"])
            kinds["unrecognised"] += b.unrecognised
            ms = b.elapsed_time["ms"]
            if len(ms):
                first_ms = int(ms.min()) if first_ms is None else min(first_ms, int(ms.min()))
                tail = np.union1d(tail, np.unique(ms)[-TAIL:])[-TAIL:]
            end = b.end if b.end is not None else end
    return hist, tof, maps, kinds, first_ms, tail, end


def panels(path, batch=1 << 20):
    """The numbers of every panel, by title: (counts, bin edges) for the
    histograms, (counts, x edges, y edges) for the maps; for the time
    panels, from the frames: "event rate" and "corrected rate" (events a
    second, frame edges), "lost events" and "bed position" ((x, y), the
    frames with lost-event tallies, with events after a bed position);
    "beyond", the elapsed times left off the time axis, and "not drawn",
    the packets at those times; "log", the titles of the panels drawn on a
    log scale; "run", the figures of the summary."""
    hist, tof, maps, kinds, first_ms, tail, end = stream(path, batch)
    out = {}
    for name, size in FIELDS:
        out[name] = (hist[name], np.arange(size + 1) - 0.5)
    edges = np.arange(-256, 257) - 0.5
    out["tof, prompt"] = (tof[True], edges)
    out["tof, not prompt"] = (tof[False], edges)
    for title, ((_, nx), (_, ny)) in MAPS.items():
        out[title] = (maps[title], np.arange(nx + 1) - 0.5, np.arange(ny + 1) - 0.5)

    # Frames from the least elapsed time to the greatest one kept, at most
    # RATE_FRAMES of them, each a whole number of ms: the last holds the
    # packets of the greatest time kept.
    table = None
    out["beyond"], out["not drawn"] = [], 0
    if first_ms is not None:
        start = np.concatenate([[first_ms], tail[tail > first_ms]])
        beyond = outlying(start)
        out["beyond"] = start[len(start) - beyond:].tolist()
        last = int(start[len(start) - beyond - 1])
        width = max(1, math.ceil((last + 1 - first_ms) / RATE_FRAMES))
        count = math.ceil((last + 1 - first_ms) / width)
        table = pkt64.frames(path, edges=first_ms + width * np.arange(count + 1))
        out["not drawn"] = int(table.outside["packets"])
    rows = table.rows if table is not None else np.zeros(0, pkt64.FRAME_DTYPE)
    frame_edges = np.append(rows["start_ms"], rows["end_ms"][-1:])
    out["event rate"] = (rows["rate"], frame_edges)
    out["corrected rate"] = (rows["corrected_rate"], frame_edges)
    tallied = rows["lost_tallies"] > 0
    out["lost events"] = (rows["start_ms"][tallied], rows["lost"][tallied].astype(np.int64))
    placed = rows["hbp_se"] != pkt64.NO_HBP
    out["bed position"] = (rows["start_ms"][placed], rows["hbp_se"][placed].astype(np.int64))

    out["log"] = {name for name, _ in FIELDS if spans_decades(out[name][0])}
    out["log"] |= {title for title in MAPS if spans_decades(out[title][0])}
    if spans_decades(out["tof, prompt"][0], out["tof, not prompt"][0]):
        out["log"].add("tof by prompt")
    if spans_decades(out["event rate"][0]):
        out["log"].add("event rate")
    out["run"] = dict(kinds, end=end, first_ms=first_ms, last_ms=int(tail[-1]) if len(tail) else None,
                      untimed=int(table.untimed["packets"]) if table is not None else None)
    return out


def figure(path, title="", batch=1 << 20):
    """The figure of the run in the file `path`, one panel per entry of
    panels()."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    p = panels(path, batch)
    fig, axes = plt.subplots(3, 5, figsize=(25, 12), layout="constrained")
    axes = axes.ravel()

    def scale(ax, name):
        if name in p["log"]:
            ax.set_yscale("log")
            ax.set_ylim(bottom=0.5)

    for ax, name in zip(axes, [n for n, _ in FIELDS]):
        counts, edges = p[name]
        ax.stairs(counts, edges, fill=True, baseline=0.5 if name in p["log"] else 0)
        ax.set_title(name)
        ax.set_xlabel(name)
        ax.set_ylabel("events")
        scale(ax, name)
    ax = axes[7]
    for name, colour in (("tof, prompt", "C1"), ("tof, not prompt", "C0")):
        counts, edges = p[name]
        ax.stairs(counts, edges, label=name.split(", ")[1], color=colour, linewidth=1.2)
    ax.set_title("tof by prompt", loc="left")
    ax.set_xlabel("tof")
    ax.set_ylabel("events")
    scale(ax, "tof by prompt")
    # Above the plotting area, beside the title: never over the data.
    ax.legend(loc="lower right", bbox_to_anchor=(1, 1), ncol=2, frameon=False, borderaxespad=0.2)

    for ax, name in zip(axes[8:11], MAPS):
        counts, xedges, yedges = p[name]
        (x, _), (y, _) = MAPS[name]
        shown = np.ma.masked_equal(counts.T, 0)  # no event: the background
        norm = LogNorm(vmin=1, vmax=max(int(counts.max()), 2)) if name in p["log"] else None
        mesh = ax.pcolormesh(xedges, yedges, shown, norm=norm)
        fig.colorbar(mesh, ax=ax, label="events")
        ax.set_title(name)
        ax.set_xlabel(x)
        ax.set_ylabel(y)

    time_label = "elapsed time (ms)"
    if p["beyond"]:
        shown = ", ".join("%d" % t for t in p["beyond"][:3]) + (", ..." if len(p["beyond"]) > 3 else "")
        time_label += "\nnot drawn: %d packet%s at %s ms" % (p["not drawn"], "s"[: p["not drawn"] != 1], shown)
    ax = axes[11]
    rate, bins = p["event rate"]
    corrected, _ = p["corrected rate"]
    if len(rate):
        log = "event rate" in p["log"]
        ax.stairs(rate, bins, fill=True, label="events", baseline=0.5 * rate[rate > 0].min() if log else 0)
        ax.stairs(corrected, bins, label="with losses", color="C3", linewidth=1.2)
        ax.legend(loc="lower right", bbox_to_anchor=(1, 1), ncol=2, frameon=False, borderaxespad=0.2)
    ax.set_title("event rate", loc="left")
    ax.set_xlabel(time_label)
    ax.set_ylabel("events per s")
    scale(ax, "event rate")
    for ax, name, ylabel in ((axes[12], "lost events", "lost events in the frame"),
                             (axes[13], "bed position", "hbp_se at the frame's first event")):
        x, y = p[name]
        style = "steps-post" if name == "bed position" else "default"
        ax.plot(x, y, drawstyle=style, marker="." if len(x) <= 50 else None, linewidth=1)
        ax.set_title(name)
        ax.set_xlabel(time_label)
        ax.set_ylabel(ylabel)

    summary = axes[14]
    summary.axis("off")
    summary.set_title("run")
    r = p["run"]
    end = r["end"]
    how = ("end of input, fragment %d bytes" % end.fragment if end.kind == "end_of_input"
           else "out of sync after packet %d, at byte offset %d" % (end.pkt_cnt, end.offset))
    span = ("elapsed time %d to %d ms, frames of %d ms" % (r["first_ms"], r["last_ms"], bins[1] - bins[0])
            if r["first_ms"] is not None else "no elapsed time")
    summary.text(0, 1, "packets %d\nevents %d (%d prompt)\nelapsed-time tags %d\nbed-position tags %d\n"
                 "lost-tally tags %d\nunrecognised tags %d\n%s\n%s"
                 % (end.pkt_cnt, r["events"], r["prompt"], r["elapsed_time"], r["horiz_bed_pos"],
                    r["lost_event_tally"], r["unrecognised"], span, how),
                 va="top", family="monospace")
    if title:
        fig.suptitle(title)
    return fig


def main(argv):
    if len(argv) != 3:
        print("usage: %s FILE OUT.png" % argv[0], file=sys.stderr)
        return 2
    try:
        fig = figure(argv[1], title=argv[1])
    except OSError as e:
        print("%s: %s" % (e.filename, e.strerror), file=sys.stderr)
        return 1
    fig.savefig(argv[2], dpi=80)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
