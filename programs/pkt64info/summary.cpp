#include "summary.h"

#include <algorithm>
#include <bit>

namespace pkt64::info {

void add_packets(Summary& s, std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, bool prompt,
                 std::span<std::uint64_t const> masks)
{
    // Locals while the block lasts: the summary is reached through a
    // reference, which a compiler would otherwise store back at every packet.
    KindCounts c = s.counts;
    std::size_t const n = packets.size();
    std::size_t tags = 0;
    // Nearly every packet is an event: the events' prompt flags are counted
    // over the whole block, and the block is walked from tag to tag.
    if (prompt) s.prompt += count_prompt(packets);
    for (std::size_t base = 0; base < n; base += 64)
        for (std::uint64_t m = tag_mask_at(packets, masks, base); m != 0; m &= m - 1) {
            std::size_t const i = base + static_cast<std::size_t>(std::countr_zero(m));
            Packet64 const p = packets[i];
            std::uint64_t const this_cnt = first_pkt_cnt + i;
            ++tags;
            switch (classify_tag(p)) {
            case TAG64_ElapsedTime: {
                std::uint32_t const ms = decode_elapsed_time(p);
                if (c.elapsed_time == 0) {
                    s.ms_first = ms;
                    s.ms_first_pkt_cnt = this_cnt;
                } else if (ms < s.ms_last && s.ms_first_decrease == 0) {
                    s.ms_first_decrease = this_cnt;
                }
                s.ms_last = ms;
                ++c.elapsed_time;
                break;
            }
            case TAG64_HorizBedPos: {
                std::int32_t const hbp = decode_horiz_bed_pos(p).hbp_se;
                if (c.horiz_bed_pos == 0) s.hbp_first = hbp;
                // A run holds one position for a long time: only a change looks
                // into the set, and only while it is still exact.
                if (!s.beds.more && (c.horiz_bed_pos == 0 || hbp != s.hbp_last)) add_bed_position(s.beds, hbp);
                s.hbp_last = hbp;
                ++c.horiz_bed_pos;
                break;
            }
            case TAG64_LostEventTally: {
                std::uint32_t const lost = decode_lost_event_tally(p);
                if (c.lost_event_tally == 0) s.lost_first = lost;
                s.lost_last = lost;
                s.lost_sum += lost;
                ++c.lost_event_tally;
                break;
            }
            case TAG64_Unrecognised: ++c.unrecognised; break;
            }
        }
    c.packets += n;
    c.events += n - tags;
    s.counts = c;
}

std::uint64_t prompt_of(Frames const& f)
{
    std::uint64_t n = f.untimed.prompt + f.outside.prompt;
    for (FrameRow const& r : f.rows) n += r.prompt;
    return n;
}

void append(Summary& a, Summary const& b)
{
    if (b.counts.elapsed_time != 0) {
        if (a.ms_first_decrease == 0)
            a.ms_first_decrease =
                a.counts.elapsed_time != 0 && b.ms_first < a.ms_last ? b.ms_first_pkt_cnt : b.ms_first_decrease;
        if (a.counts.elapsed_time == 0) {
            a.ms_first = b.ms_first;
            a.ms_first_pkt_cnt = b.ms_first_pkt_cnt;
        }
        a.ms_last = b.ms_last;
    }
    if (b.counts.lost_event_tally != 0) {
        if (a.counts.lost_event_tally == 0) a.lost_first = b.lost_first;
        a.lost_last = b.lost_last;
        a.lost_sum += b.lost_sum;
    }
    if (b.counts.horiz_bed_pos != 0) {
        if (a.counts.horiz_bed_pos == 0) a.hbp_first = b.hbp_first;
        a.hbp_last = b.hbp_last;
        a.beds.more = a.beds.more || b.beds.more;
        for (std::size_t i = 0; i < b.beds.n && !a.beds.more; ++i) add_bed_position(a.beds, b.beds.values[i]);
    }
    a.prompt += b.prompt;
    a.counts += b.counts;
}

}  // namespace pkt64::info
