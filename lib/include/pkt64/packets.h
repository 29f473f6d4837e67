// pkt64/packets.h: helpers over packets already in memory.
//
// Counts by kind, and the first packet out of sync: what both the streaming
// reader and the parallel decoder ask of a block of packets. Pure functions,
// like the codecs: no state, no allocation, no I/O.
#ifndef PKT64_PACKETS_H
#define PKT64_PACKETS_H

#include <pkt64/pkt64.h>

#include <climits>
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

// The stream's time and bed position as of a packet: the ms of the last
// elapsed-time tag before it and the hbp_se of the last bed-position tag
// before it. A stream starts with neither: no_ms (elapsed times are 29-bit,
// never negative) and no_hbp (outside the 20-bit signed range of hbp_se,
// which holds -1).
inline constexpr std::int32_t no_ms = -1;
inline constexpr std::int32_t no_hbp = INT32_MIN;

struct TimeState {
    std::int32_t ms = no_ms;
    std::int32_t hbp_se = no_hbp;

    friend constexpr bool operator==(TimeState const&, TimeState const&) = default;
};

// The least and the greatest ms of the elapsed-time tags of a stretch of
// packets: least > greatest when it holds none.
struct MsBounds {
    std::int32_t least = INT32_MAX;
    std::int32_t greatest = no_ms;
};

// The index of the first packet out of sync in `packets`, or packets.size().
std::size_t find_out_of_sync(std::span<Packet64 const> packets);

// How many packets of each kind `packets`, all in sync, holds (`packets` is
// their total).
KindCounts count_kinds(std::span<Packet64 const> packets);

// count_kinds, and on the way: `time` advanced from before packets[0] to
// after the last of them, and `bounds` widened by their elapsed times.
KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds);

// The same, keeping on the way the tag mask of each 64 packets in turn
// (tag_mask of packets.subspan(64 * i) in tags[i]) for whoever walks the
// tags next, so that the packets are looked at for their tags once. `tags`
// holds (packets.size() + 63) / 64 masks.
KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds,
                       std::span<std::uint64_t> tags);

// The tags among the first 64 of `packets` (all of them when fewer): bit i
// set when packets[i] is a tag. A walk over the tags of a block, most of
// which is events, takes the block 64 packets at a time and goes from bit
// to bit of each mask.
std::uint64_t tag_mask(std::span<Packet64 const> packets);

// The tag mask of `packets` from `base` on, a multiple of 64: masks[base /
// 64] where `masks` holds them (as count_kinds keeps them), else tag_mask's.
inline std::uint64_t tag_mask_at(std::span<Packet64 const> packets, std::span<std::uint64_t const> masks,
                                 std::size_t base)
{
    return masks.empty() ? tag_mask(packets.subspan(base)) : masks[base / 64];
}

// The events with prompt set among the first 64 of `packets`, as
// tag_mask gives the tags: bit i set when packets[i] is one.
std::uint64_t prompt_mask(std::span<Packet64 const> packets);

// How many of `packets`, all in sync, are events with prompt set.
std::size_t count_prompt(std::span<Packet64 const> packets);

// The ways the functions above look at a group of packets, for the tests
// that hold each against the portable one: their names, as many as the
// processor can run, the portable one first, and the one chosen.
std::span<char const* const> block_kernels();
char const* block_kernel();
// Makes the functions above use the kernel of that name until called again
// (the processor's choice with nullptr); false if it has none of that name.
bool use_block_kernel(char const* name);

}  // namespace pkt64

#endif  // PKT64_PACKETS_H
