#include <pkt64/packets.h>

#include "bits.h"

#include <cstddef>
#include <cstdint>

namespace pkt64 {

std::size_t find_out_of_sync(std::span<Packet64 const> packets)
{
    // Whole groups are tested at once, without a branch per packet; only a
    // group that holds a bad packet is searched one packet at a time.
    constexpr std::size_t group = 32;
    Packet64 const* p = packets.data();
    std::size_t const n = packets.size();
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        std::uint32_t bad = 0;  // bit 31 set when some ew1 has it set or some ew2 has it clear
        for (std::size_t j = 0; j < group; ++j) bad |= p[i + j].ew1 | ~p[i + j].ew2;
        if ((bad & 0x80000000u) != 0) break;
    }
    for (; i < n; ++i)
        if (!is_in_sync(p[i])) break;
    return i;
}

namespace {

// A packet's kind, as flags, so that the loops below count each kind in a
// register of its own rather than through an array indexed by the kind.
struct Kinds {
    bool event, elapsed_time, horiz_bed_pos, lost_event_tally;
};

Kinds kinds_of(Packet64 p)
{
    bool const tag = is_tag(p);
    return {!tag, tag && (p.ew2 & bits::elapsed_time_mask) == bits::elapsed_time_code,
            tag && (p.ew2 & bits::horiz_bed_pos_mask) == bits::horiz_bed_pos_code,
            tag && (p.ew2 & bits::lost_event_tally_mask) == bits::lost_event_tally_code};
}

}  // namespace

KindCounts count_kinds(std::span<Packet64 const> packets)
{
    std::size_t ev = 0, et = 0, hb = 0, lt = 0;
    for (Packet64 const p : packets) {
        Kinds const k = kinds_of(p);
        ev += k.event;
        et += k.elapsed_time;
        hb += k.horiz_bed_pos;
        lt += k.lost_event_tally;
    }
    std::size_t const n = packets.size();
    return {n, ev, et, hb, lt, n - ev - et - hb - lt};
}

KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds)
{
    // The last elapsed-time and bed-position tags, and the least and
    // greatest elapsed time, taken from every packet and kept only for an
    // elapsed-time tag: no branch in the loop.
    std::size_t ev = 0, et = 0, hb = 0, lt = 0;
    std::int32_t least = bounds.least, greatest = bounds.greatest;
    std::size_t last_et = SIZE_MAX, last_hb = SIZE_MAX;
    std::size_t const n = packets.size();
    for (std::size_t i = 0; i < n; ++i) {
        Packet64 const p = packets[i];
        Kinds const k = kinds_of(p);
        ev += k.event;
        et += k.elapsed_time;
        hb += k.horiz_bed_pos;
        lt += k.lost_event_tally;
        auto const ms = static_cast<std::int32_t>(bits::elapsed_time_ms(p));
        least = k.elapsed_time && ms < least ? ms : least;
        greatest = k.elapsed_time && ms > greatest ? ms : greatest;
        last_et = k.elapsed_time ? i : last_et;
        last_hb = k.horiz_bed_pos ? i : last_hb;
    }
    bounds = {least, greatest};
    if (last_et != SIZE_MAX) time.ms = static_cast<std::int32_t>(bits::elapsed_time_ms(packets[last_et]));
    if (last_hb != SIZE_MAX) time.hbp_se = decode_horiz_bed_pos(packets[last_hb]).hbp_se;
    return {n, ev, et, hb, lt, n - ev - et - hb - lt};
}

}  // namespace pkt64
