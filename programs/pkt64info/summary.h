// What pkt64info gathers about a packet file: the figures of its in-sync
// packets, built piece by piece on many threads and joined in stream order.
#ifndef PKT64_INFO_SUMMARY_H
#define PKT64_INFO_SUMMARY_H

#include <pkt64/columns.h>
#include <pkt64/frames.h>
#include <pkt64/index.h>
#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkt64::info {

// Distinct bed positions are counted exactly up to bed_position_limit
// (<pkt64/index.h>, whose BedPositions an index stores too); beyond it the
// file is said to hold "more than" that many. A run visits a handful of bed
// positions, so a file with hundreds is unusual enough to say so rather than
// to keep a set that grows with the file.

// The figures of a stretch of in-sync packets. first/last values mean
// something only when their kind's count is not 0.
struct Summary {
    KindCounts counts;
    std::uint64_t prompt;  // events with prompt set

    std::uint32_t ms_first, ms_last;
    std::uint64_t ms_first_pkt_cnt;   // of the first elapsed-time tag
    std::uint64_t ms_first_decrease;  // pkt_cnt of the first ms lower than the one before it; 0 when none

    std::uint32_t lost_first, lost_last;
    std::uint64_t lost_sum;

    std::int32_t hbp_first, hbp_last;  // hbp_se
    BedPositions beds;
};

// Adds `packets`, all in sync, the first counted as `first_pkt_cnt`, to `s`,
// which holds the packets just before them. Without `prompt` the events
// with prompt set are left to the caller, who counts them elsewhere (the
// frames of the same packets). `masks`, when given, holds their tag masks
// as a Block keeps them.
void add_packets(Summary& s, std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, bool prompt = true,
                 std::span<std::uint64_t const> masks = {});

// The events with prompt set in every row of `f`, its untimed and outside
// packets too: every packet the frames were made of.
std::uint64_t prompt_of(Frames const& f);

// Appends `b`, the stretch that follows `a` in the stream, to `a`: counts and
// sums add up, firsts come from `a`, lasts from `b`, and an ms that drops
// from `a`'s last to `b`'s first is a decrease too.
void append(Summary& a, Summary const& b);

}  // namespace pkt64::info

#endif  // PKT64_INFO_SUMMARY_H
