// pkt64/frames.h: a run cut into frames of elapsed time, one row a frame.
//
// A packet belongs to the interval opened by the last elapsed-time tag
// before it (an elapsed-time tag opens its own), so its time is that tag's
// ms, and it falls in the frame [start_ms, end_ms) that holds that ms.
// Frames follow the ms values, not the file order: an ms that decreases puts
// what follows back into an earlier frame, and the rows are exact whatever
// the ms do. The packets before the first elapsed-time tag have no time and
// are counted apart, as are those whose ms lies in no frame.
//
// The rows are made from the blocks of pass 2 of <pkt64/parallel.h>, on every
// thread, without decoding an event into memory: each stretch of the scan
// tallies the frames its packets fall in, and the stretches' tallies are
// joined in stream order. Memory holds the rows and, for each stretch, a row
// for each frame it touches: nothing that grows with the events.
//
//     pkt64::Frames fr;
//     if (int err = pkt64::count_frames(s, pkt64::frames_of_width(1000), fr)) { ... }
//     for (pkt64::FrameRow const& r : fr.rows) ...  // r.start_ms, r.events, r.rate ...
#ifndef PKT64_FRAMES_H
#define PKT64_FRAMES_H

#include <pkt64/packets.h>
#include <pkt64/parallel.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace pkt64 {

// Where the frames lie: frames of one width from an origin on, or between
// given edges.
struct FrameEdges {
    // > 0: frame k is [origin_ms + k * width_ms, origin_ms + (k + 1) * width_ms)
    // for k = 0, 1, ...; an ms below origin_ms lies in no frame. A row is
    // made for each frame in which some packet falls, and for no other: a
    // stretch of time that no elapsed-time tag names (lost in a gap, or
    // with tags fewer than the frames) has no row, rather than a row that
    // says no event came.
    std::int64_t width_ms = 0;
    std::int64_t origin_ms = 0;
    // With width_ms 0: frame i is [edges[i], edges[i + 1]), at least two
    // edges, each greater than the one before; a row is made for each
    // frame, with packets or not, and an ms below the first edge or from
    // the last on lies in no frame.
    std::span<std::int64_t const> edges;
};

constexpr FrameEdges frames_of_width(std::int64_t width_ms, std::int64_t origin_ms = 0)
{
    return {width_ms, origin_ms, {}};
}

constexpr FrameEdges frames_between(std::span<std::int64_t const> edges) { return {0, 0, edges}; }

// What falls in one frame.
struct FrameRow {
    std::int64_t start_ms;  // the frame is [start_ms, end_ms); both no_ms for
    std::int64_t end_ms;    // the packets without a time or outside every frame
    std::uint64_t packets;  // in-sync packets of every kind
    std::uint64_t events;
    std::uint64_t prompt;        // events with prompt set; the others are events - prompt
    std::uint64_t lost_tallies;  // lost-event tally tags
    std::uint64_t lost;          // the sum of their values
    std::uint64_t bed_tags;      // bed-position tags: more than 0 when the bed moved in the frame
    // The bed position of the frame's first event in stream order (the
    // hbp_se of the last bed-position tag before it, as the decoder gives
    // that event), or no_hbp when the frame holds no event or no
    // bed-position tag came before its first one.
    std::int32_t hbp_se;
    // Events a second of the frame's width, and events and lost events
    // together a second of it: (events + lost) * 1000 / (end_ms - start_ms).
    // A frame that the run covers in part (its first and its last, mostly)
    // shows a rate lower than the source's. 0 without a width.
    double rate;
    double corrected_rate;

    friend bool operator==(FrameRow const&, FrameRow const&) = default;
};

struct Frames {
    std::vector<FrameRow> rows;  // in the order of start_ms
    FrameRow untimed;            // the packets before the first elapsed-time tag
    FrameRow outside;            // the packets whose ms lies in no frame
};

// ---------------------------------------------------------------- in one call

// The frames of the packets of `r` (whole_range(s) for the whole scan), by
// their time in the stream (a range that starts inside the stream takes the
// time as of its first packet). Returns 0, EINVAL for edges that are none of
// the above (a width below 1, fewer than two edges, an edge not greater than
// the one before it), ENOMEM, or an error of visit_range: an errno value of
// a read, input_changed, or ECANCELED.
int count_frames(Scan const& s, PacketRange r, FrameEdges const& e, Frames& out);

inline int count_frames(Scan const& s, FrameEdges const& e, Frames& out)
{
    return count_frames(s, whole_range(s), e, out);
}

// ---------------------------------------------------------------- step by step
//
// For a caller whose own visitor does other work on the same blocks (one
// pass for both): start_frames, then add_frames(t, b) for every block from
// visit_range(..., /*time=*/true), on the block's own thread, then
// finish_frames once the visit is over.

// One frame's figures within a stretch, and the frame it is: for a width,
// k; between edges, i; no time: -1; outside every frame: -2.
struct FrameTallyRow {
    std::int64_t frame;
    std::uint64_t packets, events, prompt, lost_tallies, lost, bed_tags;
    std::int32_t hbp_se;  // of its first event, when it has one
    bool has_event;
};

// What one stretch of the range found: a row for each frame it met, in the
// order it met them. While the frames only grow, as they do in a run, the
// rows are in the order of their frames and are searched as they are;
// after the first that is not, through an index.
struct FramePiece {
    std::vector<FrameTallyRow> rows;
    bool sorted = true;
    std::unordered_map<std::int64_t, std::size_t> index;  // frame -> its place in rows, once not sorted
};

struct FrameTally {
    FrameEdges edges;
    std::vector<FramePiece> pieces;  // one for each stretch: Block::piece
};

// Checks `e` and makes `pieces` pieces: s.slices.size() for a range of a
// scan, 1 for a stream read in order. `e.edges` must outlive the tally.
// Returns 0, EINVAL or ENOMEM.
int start_frames(FrameTally& t, std::size_t pieces, FrameEdges const& e);

inline int start_frames(FrameTally& t, Scan const& s, FrameEdges const& e)
{
    return start_frames(t, s.slices.size(), e);
}

// Tallies block `b`, whose time must have been asked for (visit_range's
// `time`). Blocks of one stretch come in order, on one thread at a time, as
// visit_range hands them out. (For a stream read in batches, each batch is
// a block of piece 0 whose time is the stream's as of its first packet:
// count_kinds with a TimeState carries it from batch to batch.) Returns 0
// or ENOMEM.
int add_frames(FrameTally& t, Block const& b);

// For a tally of the blocks of scan_visit, whose time is each slice's own
// from no time at its start: puts what each piece counted before its
// slice's first elapsed-time and bed-position tags where the stream's time
// at the slice's start (s.slices) says. Call it once, after scan_visit and
// before finish_frames. Returns 0, EINVAL for a tally of fewer pieces than
// the scan's slices, or ENOMEM.
int settle_frames(FrameTally& t, Scan const& s);

// Joins the pieces in stream order into `out`, and empties them. Returns 0
// or ENOMEM.
int finish_frames(FrameTally& t, Frames& out);

// The scan of `in` and the frames of its whole stream, in one read for an
// input in sync throughout (scan_visit, settle_frames), else scan_packets
// then count_frames. Returns what those return.
int scan_frames(Scan& s, Input in, ParallelOptions const& o, FrameEdges const& e, Frames& out);

}  // namespace pkt64

#endif  // PKT64_FRAMES_H
