// pkt64/window.h: the packets of a stretch of time, found from a scan.
//
// A packet belongs to the interval opened by the last elapsed-time tag
// before it (an elapsed-time tag to the one it opens): its ms is the
// stream's TimeState ms as of the packet. A window [t0, t1) of ms holds the
// packets whose ms lies in it, wherever they are in the stream, so a stream
// whose ms decreases somewhere gives the exact answer too.
//
// The first pass (scan_packets) gives each slice the time as of its first
// packet and the least and greatest ms of its elapsed-time tags; only the
// slices whose packets can have an ms in the window are read again:
//
//     pkt64::Window w;
//     if (int err = pkt64::find_window(s, t0, t1, w)) { ... }
//     pkt64::KindCounts room{};
//     for (pkt64::PacketRange const& r : w.ranges) room += pkt64::range_room(s, r);
//     // size each column for room, then
//     if (int err = pkt64::decode_window(s, w, ev, tags, &got)) { ... }
//     // and cut each column to got
//
// Columns with that room are filled in one read of the window's stretches
// (and of the first stretch of each range once more, for the count of its
// rows that gives every later stretch its place); columns of the window's
// own size (count_window) need a read more, for the counts that give each
// stretch its place. Records are filled the same way through strided
// columns, each field straight to its place.
//
// Each returns 0 or an errno value, as the passes do (input_changed,
// ECANCELED, EOVERFLOW, ENOMEM, a read's). Packets with no elapsed time yet
// (no_ms) are in no window.
#ifndef PKT64_WINDOW_H
#define PKT64_WINDOW_H

#include <pkt64/columns.h>
#include <pkt64/packets.h>
#include <pkt64/parallel.h>

#include <cstdint>
#include <vector>

namespace pkt64 {

struct Window {
    std::int64_t t0 = 0, t1 = 0;      // ms, half-open
    std::vector<PacketRange> ranges;  // the stretches that can hold it, in stream order
    std::uint64_t packets = 0;        // the packets of those stretches: what is read again
};

// The stretches of `s` whose packets can have an ms in [t0, t1).
int find_window(Scan const& s, std::int64_t t0, std::int64_t t1, Window& w);

// How many packets of each kind the window holds.
int count_window(Scan const& s, Window const& w, KindCounts& out);

// Decodes the window's packets into the columns, in stream order, each with
// its pkt_cnt in the whole stream (and, where asked for, its ms and hbp_se);
// `decoded`, when given, receives how many of each kind it wrote, the rows
// from the start of each column. Each column must hold the window's packets
// of its kind (count_window): EOVERFLOW, with nothing written past a
// column's end, when one does not. Where each holds all the packets of its
// kind in w.ranges (range_room), the rows past `decoded` may be written too.
int decode_window(Scan const& s, Window const& w, EventColumns const& ev, TagColumns const& tags,
                  KindCounts* decoded = nullptr);

// decode_window into strided columns, the fields of records: the same rows,
// the same counts, each field written straight to its place in its record.
int decode_window(Scan const& s, Window const& w, StridedEventColumns const& ev, StridedTagColumns const& tags,
                  KindCounts* decoded = nullptr);

}  // namespace pkt64

#endif  // PKT64_WINDOW_H
