// What pkt64info learns of one input: the figures of its in-sync packets,
// how it ends, and, for a regular file, the segments and gaps that recovery
// finds. Every use of the library's reading passes is here.
#ifndef PKT64_INFO_EXAMINE_H
#define PKT64_INFO_EXAMINE_H

#include "summary.h"

#include <pkt64/foreign.h>
#include <pkt64/frames.h>
#include <pkt64/parallel.h>
#include <pkt64/reader.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pkt64::info {

// What the command line asks of each input beyond its figures.
struct Request {
    unsigned threads;
    bool any;                // read a compressed file as packets all the same
    std::int64_t frames_ms;  // > 0: the frames of this width, from 0 ms
    char const* repair;      // --repair's OUT, or nullptr
    std::string options;     // the options to give again with a decompressed stream, each followed by a blank
};

// What pkt64info learnt of one file. The figures below the gaps are derived
// from the rest once, when the file has been read, for every layout.
struct Report {
    char const* name;
    char const* failed;  // what could not be done, as "cannot read"; nullptr when nothing failed
    int error;           // why, an errno value; 0 when `failed` says it all
    bool regular;        // read by offset, with recovery; otherwise as a stream
    std::uint64_t size;
    Summary sum;
    ReadEnd end;  // regular: how the last segment ended; stream: the reader's end
    std::vector<Segment> segments;
    std::vector<Gap> gaps;
    // A file that starts as a compressed file does: refused unless
    // Request::any, and then read without recovery, as what recovery would
    // find in compressed data is noise that happens to be in sync.
    Compression compression;
    bool refused;
    std::string advice;  // when refused: what it is, and how to read it
    bool recovery;       // tried after a packet out of sync: a regular file, not compressed
    bool has_frames;
    std::int64_t frames_ms;  // their width
    Frames frames;

    std::int64_t ms_span;      // the last ms less the first; 0 with no elapsed-time tag
    bool has_rate;             // a positive span of time, over which
    double event_rate;         // the events come at this many a second
    bool out_of_sync;          // the end pkt64dump reports is the packet out of sync
    Gap first_bad;             // that is: the first gap, or where a stream fell out of sync
    std::uint64_t recovered;   // in-sync packets after the first gap
    std::uint64_t lost_bytes;  // in all gaps
    unsigned fragment;         // bytes dropped after the last in-sync packet
    bool empty;                // not one packet, in sync or not: fewer than 8 bytes
    bool whole;                // not empty, and every byte in an in-sync packet
};

// Opens `r.name`: 0 for a regular file, left open in `f` for examine_file
// and a repair; ESPIPE for anything else that is not a directory (a pipe, a
// device), which only examine_stream reads and which is not opened here;
// otherwise the open's errno value, also recorded in `r` as "cannot open".
int open_input(Report& r, PacketFile& f);

// Closes what open_input opened, if anything.
void close_input(PacketFile& f);

// A pipe, a device or a terminal: read once, as a stream, on this thread.
void examine_stream(Report& r, Request const& q);

// A regular file: the scan with recovery, then the summaries of its slices
// (and their frames) on every thread, joined in stream order. `f` stays
// open for a repair.
void examine_file(Report& r, PacketFile& f, Request const& q);

}  // namespace pkt64::info

#endif  // PKT64_INFO_EXAMINE_H
