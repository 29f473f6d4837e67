#!/usr/bin/env python3
"""plot_run.py FILE OUT.png: one figure of a run, to look at before any line.

Histograms of the event fields (one bar per value), tof split by prompt, the
event rate over the elapsed time, and the lost-event tally and the bed
position against the elapsed time. A histogram whose counts span decades is
drawn on a log scale. An elapsed-time tag far beyond all the others (as the
test pattern's last, 0x1fffffff ms) is left off the time axis and named
under it. Needs pkt64, numpy and matplotlib (Debian: python3-matplotlib).

    figure(pkt64.read(FILE)) is the figure, for use in a notebook; panels()
    gives the numbers it plots.
"""

import sys

import numpy as np

import pkt64

FIELDS = [("ax", 64), ("bx", 64), ("xe", 256), ("ay", 128), ("by", 128), ("ae", 256), ("be", 256)]
RATE_BINS = 200  # at most, over the time axis


def spans_decades(*counts):
    """Whether a histogram is better read on a log scale: its highest bar is
    more than ten times its typical (median) non-empty one."""
    c = np.concatenate([np.asarray(x) for x in counts])
    c = c[c > 0]
    return bool(c.size) and c.max() > 10 * np.median(c)


def outlying(start):
    """How many of the last elapsed times lie far beyond the rest: each more
    than ten times the span of the times before it away from them (at least
    two times stay)."""
    keep = len(start)
    while keep >= 3 and start[keep - 1] - start[keep - 2] > 10 * max(start[keep - 2] - start[0], 1):
        keep -= 1
    return len(start) - keep


def panels(run):
    """The numbers of every panel, by title: (counts, bin edges) for the
    histograms and the event rate, (x, y) for the lines; "time axis", the
    lines' x label; "beyond", the elapsed times left off the time axis; and
    "log", the titles of the panels drawn on a log scale."""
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
    # those whose pkt_cnt falls between the two tags, and its time is the
    # first tag's ms. In a file whose elapsed times do not increase (made up,
    # cut and joined) the time is the tag's number instead.
    et = run.elapsed_time
    ms = et["ms"].astype(np.int64)
    increasing = bool(np.all(np.diff(ms) >= 0))
    start = ms if increasing else np.arange(len(et), dtype=np.int64)
    beyond = outlying(start) if increasing else 0
    kept = len(start) - beyond
    out["beyond"] = ms[kept:].tolist()
    out["time axis"] = "elapsed time (ms)" if increasing else "elapsed-time tag (the times do not increase)"

    # The rate: events per ms (per tag) in up to RATE_BINS equal bins from
    # the first tag to one typical step past the last one kept.
    interval = np.searchsorted(et["pkt_cnt"], ev["pkt_cnt"]) - 1  # -1: before the first tag
    interval = interval[(interval >= 0) & (interval < kept)]
    if kept:
        steps = np.diff(start[:kept])
        step = int(np.median(steps[steps > 0])) if np.any(steps > 0) else 1
        lo, hi = int(start[0]), int(start[kept - 1]) + step
        bins = np.linspace(lo, hi, min(RATE_BINS, kept) + 1)
        counts = np.histogram(start[interval], bins)[0]
        out["event rate"] = (counts / np.diff(bins), bins)
    else:
        out["event rate"] = (np.zeros(0), np.zeros(1))

    # Each tally and bed position is placed at the start of its interval;
    # those before the first elapsed-time tag or after one left off the axis
    # are not drawn.
    def at_time(tags, values):
        i = np.searchsorted(et["pkt_cnt"], tags["pkt_cnt"]) - 1
        drawn = (i >= 0) & (i < kept)
        return start[i[drawn]], values.astype(np.int64)[drawn]

    out["lost-event tally"] = at_time(run.lost_event_tally, run.lost_event_tally["lost"])
    out["bed position"] = at_time(run.horiz_bed_pos, run.horiz_bed_pos["hbp_se"])

    out["log"] = {name for name, _ in FIELDS if spans_decades(out[name][0])}
    if spans_decades(out["tof, prompt"][0], out["tof, not prompt"][0]):
        out["log"].add("tof by prompt")
    if spans_decades(out["event rate"][0]):
        out["log"].add("event rate")
    return out


def figure(run, title=""):
    """The figure of `run` (a pkt64.Result), one panel per entry of panels()."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    p = panels(run)
    fig, axes = plt.subplots(3, 4, figsize=(20, 12), layout="constrained")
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

    time_label = p["time axis"]
    if p["beyond"]:
        shown = ", ".join("%d" % t for t in p["beyond"][:3]) + (", ..." if len(p["beyond"]) > 3 else "")
        time_label += "\n%d later tag%s not drawn, at %s ms" % (len(p["beyond"]), "s"[: len(p["beyond"]) > 1], shown)
    ax = axes[8]
    rate, bins = p["event rate"]
    ax.stairs(rate, bins, fill=True, baseline=0.5 * rate[rate > 0].min() if "event rate" in p["log"] else 0)
    ax.set_title("event rate")
    ax.set_xlabel(time_label)
    ax.set_ylabel("events per ms" if p["time axis"].startswith("elapsed time") else "events per tag")
    scale(ax, "event rate")
    for ax, name, ylabel in ((axes[9], "lost-event tally", "lost (events)"), (axes[10], "bed position", "hbp_se")):
        x, y = p[name]
        if p["time axis"].startswith("elapsed time"):
            style = "steps-post" if name == "bed position" else "default"
            ax.plot(x, y, drawstyle=style, marker="." if len(x) <= 500 else None, linewidth=1)
        else:
            ax.plot(x, y, ",", alpha=0.5)  # no order in time: points, not a line
        ax.set_title(name)
        ax.set_xlabel(time_label)
        ax.set_ylabel(ylabel)
    summary = axes[11]
    summary.axis("off")
    summary.set_title("run")
    end = run.end
    how = ("end of input, fragment %d bytes" % end.fragment if end.kind == "end_of_input"
           else "out of sync after packet %d, at byte offset %d" % (end.pkt_cnt, end.offset))
    ms = run.elapsed_time["ms"]
    span = "elapsed time %d to %d ms" % (ms.min(), ms.max()) if len(ms) else "no elapsed time"
    summary.text(0, 1, "packets %d\nevents %d (%d prompt)\nelapsed-time tags %d\nbed-position tags %d\n"
                 "lost-tally tags %d\nunrecognised tags %d\n%s\n%s"
                 % (end.pkt_cnt, len(run.events), int(np.count_nonzero(run.events["prompt"])), len(run.elapsed_time),
                    len(run.horiz_bed_pos), len(run.lost_event_tally), run.unrecognised, span, how),
                 va="top", family="monospace")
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
