#include <pkt64/packets.h>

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

// A packet's kind as an index: 0 for an event, 1 + its TagKind for a tag.
unsigned kind_index(Packet64 p) { return is_tag(p) ? 1u + static_cast<unsigned>(classify_tag(p)) : 0u; }

KindCounts counts_of(std::size_t const (&n)[5], std::size_t packets)
{
    return {packets,
            n[0],
            n[1 + TAG64_ElapsedTime],
            n[1 + TAG64_HorizBedPos],
            n[1 + TAG64_LostEventTally],
            n[1 + TAG64_Unrecognised]};
}

}  // namespace

KindCounts count_kinds(std::span<Packet64 const> packets)
{
    // One counter per kind, indexed by the kind: no branch on it.
    std::size_t n[5] = {};
    for (Packet64 const p : packets) ++n[kind_index(p)];
    return counts_of(n, packets.size());
}

KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds)
{
    std::size_t n[5] = {};
    // The last packet of each kind, stored whatever the kind, and the least
    // and greatest elapsed time, taken from every packet and kept only for
    // an elapsed-time tag: no branch in the loop.
    std::size_t last[5] = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
    std::int32_t least = bounds.least, greatest = bounds.greatest;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Packet64 const p = packets[i];
        unsigned const k = kind_index(p);
        ++n[k];
        last[k] = i;
        bool const et = k == 1 + TAG64_ElapsedTime;
        auto const ms = static_cast<std::int32_t>(decode_elapsed_time(p));
        least = et && ms < least ? ms : least;
        greatest = et && ms > greatest ? ms : greatest;
    }
    bounds = {least, greatest};
    if (std::size_t const e = last[1 + TAG64_ElapsedTime]; e != SIZE_MAX)
        time.ms = static_cast<std::int32_t>(decode_elapsed_time(packets[e]));
    if (std::size_t const h = last[1 + TAG64_HorizBedPos]; h != SIZE_MAX)
        time.hbp_se = decode_horiz_bed_pos(packets[h]).hbp_se;
    return counts_of(n, packets.size());
}

}  // namespace pkt64
