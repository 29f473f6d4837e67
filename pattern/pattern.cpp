#include "pattern.h"

#include <cstdint>

namespace pkt64::pattern {
namespace {

// The fields that a sweep does not step: xe and prompt 1, the others 0.
constexpr EventFields defaults{0, 0, 1, 0, 0, 0, 0, 0, 1};

struct Sink {
    std::span<Packet64, pattern_packets> out;
    std::size_t n = 0;

    void put(Packet64 p) { out[n++] = p; }
};

struct RunningTags {
    std::uint32_t ms = 0;
    std::int32_t hbp = 0;
    std::uint32_t lost = 0;
};

// One tag of each kind; each running value steps once its packet is formed.
void tag_group(Sink& s, RunningTags& t)
{
    s.put(encode_elapsed_time(t.ms++));
    s.put(encode_horiz_bed_pos(t.hbp--));
    s.put(encode_lost_event_tally(t.lost++));
}

// One event per value of the swept field, first to last inclusive. The loop
// runs in V, whose signedness decides the comparison (the tof sweep starts
// below zero), and which holds one past the last value, so the loop ends.
template <typename V, typename T>
void sweep(Sink& s, T EventFields::*field, V first, V last)
{
    EventFields f = defaults;
    for (V v = first; v <= last; ++v) {
        f.*field = static_cast<T>(v);
        s.put(encode_event(f));
    }
}

}  // namespace

void make_pattern(std::span<Packet64, pattern_packets> out)
{
    Sink s{out};
    RunningTags tags;
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::ax, 0, 39);
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::bx, 0, 39);
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::xe, 1, 133);
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::ay, 0, 79);
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::by, 0, 79);
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::ae, 0, 255);
    tag_group(s, tags);
    sweep<std::uint32_t>(s, &EventFields::be, 0, 255);
    tag_group(s, tags);
    sweep<std::int32_t>(s, &EventFields::tof, -256, 255);
    tag_group(s, tags);
    sweep<std::int32_t>(s, &EventFields::prompt, 0, 1);
    // The final tags: the widest elapsed time, the most negative bed position
    // (payload 0x80000) and the widest tally the encoders carry.
    s.put(encode_elapsed_time(0x1fffffffu));
    s.put(encode_horiz_bed_pos(-524288));
    s.put(encode_lost_event_tally(0xfffffu));
}

}  // namespace pkt64::pattern
