// pkt64/packets.h: helpers over packets already in memory.
//
// Counts by kind, and the first packet out of sync: what both the streaming
// reader and the parallel decoder ask of a block of packets. Pure functions,
// like the codecs: no state, no allocation, no I/O.
#ifndef PKT64_PACKETS_H
#define PKT64_PACKETS_H

#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkt64 {

// Packets counted by kind: of a block, a stretch or a whole stream, and
// what a decoder wrote to each group of columns.
struct KindCounts {
    std::uint64_t packets;  // every kind together
    std::size_t events;
    std::size_t elapsed_time;
    std::size_t horiz_bed_pos;
    std::size_t lost_event_tally;
    std::size_t unrecognised;  // counted, nothing stored

    friend constexpr bool operator==(KindCounts const&, KindCounts const&) = default;
};

// Counts of consecutive stretches, added kind by kind.
constexpr KindCounts& operator+=(KindCounts& a, KindCounts const& b)
{
    a.packets += b.packets;
    a.events += b.events;
    a.elapsed_time += b.elapsed_time;
    a.horiz_bed_pos += b.horiz_bed_pos;
    a.lost_event_tally += b.lost_event_tally;
    a.unrecognised += b.unrecognised;
    return a;
}

// The name these counts had first, kept for the callers that use it.
using ColumnCounts = KindCounts;

// The index of the first packet out of sync in `packets`, or packets.size().
std::size_t find_out_of_sync(std::span<Packet64 const> packets);

// How many packets of each kind `packets`, all in sync, holds (`packets` is
// their total).
KindCounts count_kinds(std::span<Packet64 const> packets);

}  // namespace pkt64

#endif  // PKT64_PACKETS_H
