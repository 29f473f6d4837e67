#include <pkt64/packets.h>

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

KindCounts count_kinds(std::span<Packet64 const> packets)
{
    KindCounts c{};
    c.packets = packets.size();
    std::size_t tags = 0;
    for (Packet64 const p : packets) {
        if (!is_tag(p)) continue;
        ++tags;
        switch (classify_tag(p)) {
        case TAG64_ElapsedTime: ++c.elapsed_time; break;
        case TAG64_HorizBedPos: ++c.horiz_bed_pos; break;
        case TAG64_LostEventTally: ++c.lost_event_tally; break;
        case TAG64_Unrecognised: ++c.unrecognised; break;
        }
    }
    c.events = packets.size() - tags;
    return c;
}

}  // namespace pkt64
