// The parallel decoder's whole output laid out in vectors, and its check
// against the per-packet decoders: shared by the fuzz target and the tests.
#ifndef PKT64_TESTS_DECODED_H
#define PKT64_TESTS_DECODED_H

#include <pkt64/parallel.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace pkt64::fuzz {

// Every column, for every packet of a scan.
struct Decoded {
    std::vector<std::uint64_t> ev_cnt, et_cnt, hbp_cnt, let_cnt;
    std::vector<std::uint8_t> ax, bx, xe, ay, by, ae, be, prompt;
    std::vector<std::int16_t> tof;
    std::vector<std::uint32_t> ms, hbp, lost;
    std::vector<std::int32_t> hbp_se;
    std::vector<std::int32_t> ev_ms, ev_hbp_se;  // each event's time and bed position
};

// Decodes every in-sync packet of `s` into `d`, each column sized exactly
// for its kind's count; returns what decode_range returns.
inline int decode_all(Scan const& s, Decoded& d)
{
    KindCounts const& c = s.counts;
    for (auto* v : {&d.ax, &d.bx, &d.xe, &d.ay, &d.by, &d.ae, &d.be, &d.prompt}) v->resize(c.events);
    d.ev_cnt.resize(c.events);
    d.tof.resize(c.events);
    d.ev_ms.resize(c.events);
    d.ev_hbp_se.resize(c.events);
    d.et_cnt.resize(c.elapsed_time);
    d.ms.resize(c.elapsed_time);
    d.hbp_cnt.resize(c.horiz_bed_pos);
    d.hbp.resize(c.horiz_bed_pos);
    d.hbp_se.resize(c.horiz_bed_pos);
    d.let_cnt.resize(c.lost_event_tally);
    d.lost.resize(c.lost_event_tally);
    EventColumns const ev{d.ev_cnt, d.ax, d.bx, d.xe, d.ay, d.by, d.ae, d.be, d.tof, d.prompt, d.ev_ms, d.ev_hbp_se};
    TagColumns const tags{d.et_cnt, d.ms, d.hbp_cnt, d.hbp, d.hbp_se, d.let_cnt, d.lost};
    return decode_range(s, whole_range(s), ev, tags);
}

// "" when the columns hold exactly `packets`, numbered from 1, as the
// per-packet decoders give them, each event with the ms of the last
// elapsed-time tag and the hbp_se of the last bed-position tag before it
// (-1 and INT32_MIN before the first); else what differs first.
inline std::string columns_mismatch(Decoded const& d, std::vector<Packet64> const& packets)
{
    std::size_t e = 0, t = 0, h = 0, l = 0;
    std::int32_t ms = -1, hbp_se = INT32_MIN;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Packet64 const p = packets[i];
        std::uint64_t const cnt = i + 1;
        std::string const where = "packet " + std::to_string(i) + ": ";
        if (!is_tag(p)) {
            if (e >= d.ev_cnt.size() || d.ev_cnt[e] != cnt) return where + "event missing or counted wrong";
            if (EventFields{d.ax[e], d.bx[e], d.xe[e], d.ay[e], d.by[e], d.ae[e], d.be[e], d.tof[e], d.prompt[e]} !=
                decode_event(p))
                return where + "event fields differ";
            if (!d.ev_ms.empty() && (d.ev_ms[e] != ms || d.ev_hbp_se[e] != hbp_se))
                return where + "the event's time or bed position differs";
            ++e;
            continue;
        }
        switch (classify_tag(p)) {
        case TAG64_ElapsedTime:
            if (t >= d.ms.size() || d.et_cnt[t] != cnt || d.ms[t] != decode_elapsed_time(p))
                return where + "elapsed time differs";
            ms = static_cast<std::int32_t>(decode_elapsed_time(p));
            ++t;
            break;
        case TAG64_HorizBedPos:
            if (h >= d.hbp.size() || d.hbp_cnt[h] != cnt ||
                HorizBedPos{d.hbp[h], d.hbp_se[h]} != decode_horiz_bed_pos(p))
                return where + "bed position differs";
            hbp_se = decode_horiz_bed_pos(p).hbp_se;
            ++h;
            break;
        case TAG64_LostEventTally:
            if (l >= d.lost.size() || d.let_cnt[l] != cnt || d.lost[l] != decode_lost_event_tally(p))
                return where + "lost-event tally differs";
            ++l;
            break;
        case TAG64_Unrecognised: break;
        }
    }
    if (e != d.ev_cnt.size() || t != d.ms.size() || h != d.hbp.size() || l != d.lost.size())
        return "more values decoded than the packets hold";
    return "";
}

}  // namespace pkt64::fuzz

#endif
