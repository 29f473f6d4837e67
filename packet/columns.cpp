#include <pkt64/columns.h>

#include "bits.h"

#include <algorithm>

namespace pkt64 {
namespace {

// Packets are split by kind a chunk at a time: the event packets of a chunk
// are gathered into a small array, then decoded field by field in one loop
// with no branch, which the compiler turns into vector code.
constexpr std::size_t chunk = 256;

void decode_events(Packet64 const* p, std::size_t n, EventColumns const& ev, std::size_t at)
{
    std::uint8_t* const ax = ev.ax + at;
    std::uint8_t* const bx = ev.bx + at;
    std::uint8_t* const xe = ev.xe + at;
    std::uint8_t* const ay = ev.ay + at;
    std::uint8_t* const by = ev.by + at;
    std::uint8_t* const ae = ev.ae + at;
    std::uint8_t* const be = ev.be + at;
    std::int16_t* const tof = ev.tof + at;
    std::uint8_t* const prompt = ev.prompt + at;
    for (std::size_t i = 0; i < n; ++i) {
        EventFields const f = bits::event_fields(p[i].ew1, p[i].ew2);
        // Each field lies inside its range, so the narrow types hold it whole.
        ax[i] = static_cast<std::uint8_t>(f.ax);
        bx[i] = static_cast<std::uint8_t>(f.bx);
        xe[i] = static_cast<std::uint8_t>(f.xe);
        ay[i] = static_cast<std::uint8_t>(f.ay);
        by[i] = static_cast<std::uint8_t>(f.by);
        ae[i] = static_cast<std::uint8_t>(f.ae);
        be[i] = static_cast<std::uint8_t>(f.be);
        tof[i] = static_cast<std::int16_t>(f.tof);
        prompt[i] = static_cast<std::uint8_t>(f.prompt);
    }
}

void decode_tag(Packet64 p, std::uint64_t cnt, TagColumns const& tags, ColumnCounts& c)
{
    switch (classify_tag(p)) {
    case TAG64_ElapsedTime:
        tags.elapsed_time_pkt_cnt[c.elapsed_time] = cnt;
        tags.ms[c.elapsed_time++] = decode_elapsed_time(p);
        break;
    case TAG64_HorizBedPos: {
        HorizBedPos const v = decode_horiz_bed_pos(p);
        tags.horiz_bed_pos_pkt_cnt[c.horiz_bed_pos] = cnt;
        tags.hbp[c.horiz_bed_pos] = v.hbp;
        tags.hbp_se[c.horiz_bed_pos++] = v.hbp_se;
        break;
    }
    case TAG64_LostEventTally:
        tags.lost_event_tally_pkt_cnt[c.lost_event_tally] = cnt;
        tags.lost[c.lost_event_tally++] = decode_lost_event_tally(p);
        break;
    case TAG64_Unrecognised: ++c.unrecognised; break;
    }
}

}  // namespace

ColumnCounts decode_columns(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                            TagColumns const& tags)
{
    ColumnCounts c{};
    Packet64 events[chunk];
    for (std::size_t base = 0; base < packets.size(); base += chunk) {
        std::size_t const m = std::min(chunk, packets.size() - base);
        std::size_t ne = 0;
        for (std::size_t i = 0; i < m; ++i) {
            Packet64 const p = packets[base + i];
            std::uint64_t const cnt = first_pkt_cnt + base + i;
            // Stored whatever the kind, kept only for an event: no branch on
            // the kind in the common case. The slot stays inside the arrays,
            // which hold as many elements as there are packets.
            events[ne] = p;
            ev.pkt_cnt[c.events + ne] = cnt;
            bool const tag = is_tag(p);
            ne += tag ? 0 : 1;
            if (tag) decode_tag(p, cnt, tags, c);
        }
        decode_events(events, ne, ev, c.events);
        c.events += ne;
    }
    return c;
}

}  // namespace pkt64
