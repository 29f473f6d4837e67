#!/usr/bin/env python3
"""plot_run.py FILE OUT.png: one figure of a run, to look at before any line.

Histograms of the event fields (one bar per value), tof split by prompt,
the events in each elapsed-time interval, and the lost-event tally and the
bed position against the elapsed time. Needs pkt64, numpy and matplotlib
(Debian: python3-matplotlib).

    figure(pkt64.read(FILE)) is the figure, for use in a notebook; panels()
    gives the numbers it plots.
"""

import sys

import numpy as np

import pkt64

FIELDS = [("ax", 64), ("bx", 64), ("xe", 256), ("ay", 128), ("by", 128), ("ae", 256), ("be", 256)]


def panels(run):
    """The numbers of every panel, by title: (counts, bin edges) for the
    histograms, (x, y) for the lines, and "time axis", the lines' x label."""
    ev = run.events
    out = {}
    for name, size in FIELDS:
        out[name] = (np.bincount(ev[name], minlength=size), np.arange(size + 1) - 0.5)
    tof = ev["tof"].astype(np.int64) + 256
    edges = np.arange(-256, 257) - 0.5
    prompt = ev["prompt"]
    out["tof, prompt"] = (np.bincount(tof[prompt], minlength=512), edges)
    out["tof, not prompt"] = (np.bincount(tof[~prompt], minlength=512), edges)

    # An interval runs from one elapsed-time tag to the next; its events are
    # those whose pkt_cnt falls between the two tags. Time is the interval's
    # elapsed time, or, in a file whose elapsed times do not increase (made
    # up, cut and joined), the interval's number.
    et = run.elapsed_time
    ms = et["ms"].astype(np.int64)
    increasing = bool(np.all(np.diff(ms) >= 0))
    start = ms if increasing else np.arange(len(et), dtype=np.int64)
    out["time axis"] = "elapsed time (ms)" if increasing else "elapsed-time tag (the times do not increase)"

    interval = np.searchsorted(et["pkt_cnt"], ev["pkt_cnt"]) - 1  # -1: before the first tag
    out["events per elapsed-time interval"] = (start, np.bincount(interval[interval >= 0], minlength=len(et)))

    # Each tally and bed position is placed at the start of its interval (0
    # before the first elapsed-time tag).
    def at_time(tags):
        i = np.searchsorted(et["pkt_cnt"], tags["pkt_cnt"]) - 1
        return start[np.maximum(i, 0)] * (i >= 0) if len(et) else np.zeros(len(tags), dtype=np.int64)

    out["lost-event tally"] = (at_time(run.lost_event_tally), run.lost_event_tally["lost"].astype(np.int64))
    out["bed position"] = (at_time(run.horiz_bed_pos), run.horiz_bed_pos["hbp_se"].astype(np.int64))
    return out


def figure(run, title=""):
    """The figure of `run` (a pkt64.Result), one panel per entry of panels()."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = panels(run)
    fig, axes = plt.subplots(3, 4, figsize=(20, 12), layout="constrained")
    axes = axes.ravel()
    for ax, name in zip(axes, [n for n, _ in FIELDS]):
        counts, edges = p[name]
        ax.stairs(counts, edges, fill=True)
        ax.set_title(name)
        ax.set_xlabel(name)
        ax.set_ylabel("events")
    ax = axes[7]
    for name in ("tof, prompt", "tof, not prompt"):
        counts, edges = p[name]
        ax.stairs(counts, edges, label=name.split(", ")[1])
    ax.set_title("tof by prompt")
    ax.set_xlabel("tof")
    ax.set_ylabel("events")
    ax.legend()
    for ax, name, ylabel in ((axes[8], "events per elapsed-time interval", "events"),
                             (axes[9], "lost-event tally", "lost"), (axes[10], "bed position", "hbp_se")):
        x, y = p[name]
        ax.plot(x, y, drawstyle="steps-post", marker="." if len(x) <= 200 else None, linewidth=0.8)
        ax.set_title(name)
        ax.set_xlabel(p["time axis"])
        ax.set_ylabel(ylabel)
    summary = axes[11]
    summary.axis("off")
    summary.set_title("run")
    end = run.end
    how = ("end of input, fragment %d bytes" % end.fragment if end.kind == "end_of_input"
           else "out of sync at packet %d, byte %d" % (end.count + 1, end.offset))
    summary.text(0, 1, "packets %d\nevents %d\nelapsed-time tags %d\nbed-position tags %d\nlost-tally tags %d\n"
                 "unrecognised tags %d\n%s" % (end.count, len(run.events), len(run.elapsed_time),
                                               len(run.horiz_bed_pos), len(run.lost_event_tally),
                                               run.unrecognised, how), va="top", family="monospace")
    if title:
        fig.suptitle(title)
    return fig


def main(argv):
    if len(argv) != 3:
        print("usage: %s FILE OUT.png" % argv[0], file=sys.stderr)
        return 2
    try:
        run = pkt64.read(argv[1])
    except OSError as e:
        print("%s: %s" % (e.filename, e.strerror), file=sys.stderr)
        return 1
    figure(run, title=argv[1]).savefig(argv[2], dpi=80)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
