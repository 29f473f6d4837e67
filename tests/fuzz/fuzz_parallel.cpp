// The parallel decoder on any bytes, any thread count and any slice size.
// The first input byte chooses the threads (1 to 8) and recovery, the second
// the slice size (1 to 256 packets); the rest is the stream, in memory and,
// in turn, in a file read by offset. Properties:
// - without recovery the scan's end, counts and columns are those of a loop
//   over the bytes a packet at a time, stopping at the first packet out of
//   sync, whatever the threads and slices;
// - with recovery each segment's packets are that loop's from the segment's
//   offset, each gap ends at the first offset after its bad packet where
//   resync_packets packets in a row are in sync (or at the end), and the
//   columns hold every segment's packets in order, counted across the gaps.
#include "fuzz.h"

#include <pkt64/parallel.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace pkt64;

namespace {

Packet64 at(std::uint8_t const* data, std::uint64_t off) { return load_packet(data + off); }

// The stream as the loop sees it: the in-sync packets from `from` on, and
// where they stopped.
struct Run {
    std::vector<Packet64> packets;
    bool out_of_sync = false;
    std::uint64_t end = 0;  // the bad packet's offset, or the offset of the fragment
};

Run run_from(std::uint8_t const* data, std::size_t size, std::uint64_t from)
{
    Run r;
    std::uint64_t off = from;
    for (; off + packet_size <= size; off += packet_size) {
        Packet64 const p = at(data, off);
        if (!is_in_sync(p)) {
            r.out_of_sync = true;
            break;
        }
        r.packets.push_back(p);
    }
    r.end = off;
    return r;
}

bool in_sync_run(std::uint8_t const* data, std::size_t size, std::uint64_t y)
{
    if (y + resync_packets * packet_size > size) return false;
    for (unsigned i = 0; i < resync_packets; ++i)
        if (!is_in_sync(at(data, y + i * packet_size))) return false;
    return true;
}

struct Decoded {
    std::vector<std::uint64_t> ev_cnt, et_cnt, hbp_cnt, let_cnt;
    std::vector<std::uint8_t> ax, bx, xe, ay, by, ae, be, prompt;
    std::vector<std::int16_t> tof;
    std::vector<std::uint32_t> ms, hbp, lost;
    std::vector<std::int32_t> hbp_se;
};

Decoded decode_all(Scan const& s, Input in, ParallelOptions const& o)
{
    Decoded d;
    ColumnCounts const& c = s.counts;
    for (auto* v : {&d.ev_cnt}) v->resize(c.events);
    for (auto* v : {&d.ax, &d.bx, &d.xe, &d.ay, &d.by, &d.ae, &d.be, &d.prompt}) v->resize(c.events);
    d.tof.resize(c.events);
    d.et_cnt.resize(c.elapsed_time);
    d.ms.resize(c.elapsed_time);
    d.hbp_cnt.resize(c.horiz_bed_pos);
    d.hbp.resize(c.horiz_bed_pos);
    d.hbp_se.resize(c.horiz_bed_pos);
    d.let_cnt.resize(c.lost_event_tally);
    d.lost.resize(c.lost_event_tally);
    EventColumns const ev{d.ev_cnt, d.ax, d.bx, d.xe, d.ay, d.by, d.ae, d.be, d.tof, d.prompt};
    TagColumns const tags{d.et_cnt, d.ms, d.hbp_cnt, d.hbp, d.hbp_se, d.let_cnt, d.lost};
    PKT64_FUZZ_CHECK(decode_range(s, in, whole_range(s), o, ev, tags) == 0);
    return d;
}

// The columns hold `packets`, numbered from 1, exactly as the per-packet
// decoders give them.
void check_columns(Decoded const& d, std::vector<Packet64> const& packets)
{
    std::size_t e = 0, t = 0, h = 0, l = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Packet64 const p = packets[i];
        std::uint64_t const cnt = i + 1;
        if (!is_tag(p)) {
            PKT64_FUZZ_CHECK(e < d.ev_cnt.size() && d.ev_cnt[e] == cnt);
            EventFields const f = decode_event(p);
            PKT64_FUZZ_CHECK((EventFields{d.ax[e], d.bx[e], d.xe[e], d.ay[e], d.by[e], d.ae[e], d.be[e], d.tof[e],
                                          d.prompt[e]}) == f);
            ++e;
            continue;
        }
        switch (classify_tag(p)) {
        case TAG64_ElapsedTime:
            PKT64_FUZZ_CHECK(t < d.ms.size() && d.et_cnt[t] == cnt && d.ms[t] == decode_elapsed_time(p));
            ++t;
            break;
        case TAG64_HorizBedPos:
            PKT64_FUZZ_CHECK(h < d.hbp.size() && d.hbp_cnt[h] == cnt &&
                             (HorizBedPos{d.hbp[h], d.hbp_se[h]}) == decode_horiz_bed_pos(p));
            ++h;
            break;
        case TAG64_LostEventTally:
            PKT64_FUZZ_CHECK(l < d.lost.size() && d.let_cnt[l] == cnt && d.lost[l] == decode_lost_event_tally(p));
            ++l;
            break;
        case TAG64_Unrecognised: break;
        }
    }
    PKT64_FUZZ_CHECK(e == d.ev_cnt.size() && t == d.ms.size() && h == d.hbp.size() && l == d.lost.size());
}

void check(std::uint8_t const* data, std::size_t size, Input in, ParallelOptions const& o)
{
    Scan s;
    PKT64_FUZZ_CHECK(scan_packets(s, in, o) == 0);
    std::vector<Packet64> all;
    if (!o.recover) {
        Run const r = run_from(data, size, 0);
        PKT64_FUZZ_CHECK(s.counts.packets == r.packets.size() && s.end.pkt_cnt == r.packets.size());
        if (r.out_of_sync) {
            PKT64_FUZZ_CHECK(s.end.kind == EndKind::out_of_sync && s.end.offset == r.end &&
                             s.end.packet == at(data, r.end));
        } else {
            PKT64_FUZZ_CHECK(s.end.kind == EndKind::end_of_input && s.end.fragment == size - r.end);
        }
        PKT64_FUZZ_CHECK(s.gaps.empty());
        all = r.packets;
    } else {
        // Walk the stream as recovery should, segment by segment.
        std::uint64_t from = 0;
        std::size_t seg = 0, gap = 0;
        for (;;) {
            Run const r = run_from(data, size, from);
            if (!r.packets.empty()) {
                PKT64_FUZZ_CHECK(seg < s.segments.size() && s.segments[seg].offset == from &&
                                 s.segments[seg].packets == r.packets.size() &&
                                 s.segments[seg].first_pkt_cnt == all.size() + 1);
                ++seg;
            }
            all.insert(all.end(), r.packets.begin(), r.packets.end());
            if (!r.out_of_sync) {
                PKT64_FUZZ_CHECK(s.end.kind == EndKind::end_of_input && s.end.fragment == size - r.end);
                break;
            }
            std::uint64_t y = r.end + 1;
            while (y < size && !in_sync_run(data, size, y)) ++y;
            PKT64_FUZZ_CHECK(gap < s.gaps.size());
            Gap const& g = s.gaps[gap++];
            PKT64_FUZZ_CHECK(g.offset == r.end && g.bytes == std::min<std::uint64_t>(y, size) - r.end &&
                             g.pkt_cnt == all.size() && g.packet == at(data, r.end) && g.resynced == (y < size));
            if (y >= size) {
                PKT64_FUZZ_CHECK(s.end.kind == EndKind::out_of_sync && s.end.offset == r.end);
                break;
            }
            from = y;
        }
        PKT64_FUZZ_CHECK(seg == s.segments.size() && gap == s.gaps.size());
        PKT64_FUZZ_CHECK(s.counts.packets == all.size());
    }
    check_columns(decode_all(s, in, o), all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2) return 0;
    ParallelOptions o;
    o.threads = 1u + (data[0] & 7u);
    o.recover = (data[0] & 0x80u) != 0;
    o.slice_packets = 1u + data[1];
    data += 2;
    size -= 2;
    check(data, size, {nullptr, {data, size}}, o);

    // The same bytes in a file, read by offset.
    std::string const path = "fuzz_parallel." + std::to_string(static_cast<unsigned long>(std::rand())) + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    PKT64_FUZZ_CHECK(f != nullptr && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0);
    PacketFile pf;
    PKT64_FUZZ_CHECK(open_packet_file(pf, path.c_str()) == 0 && pf.size == size);
    check(data, size, {&pf, {}}, o);
    PKT64_FUZZ_CHECK(close_packet_file(pf) == 0);
    std::remove(path.c_str());
    return 0;
}

namespace pkt64::fuzz {

// Threads 1-8 (low bits of the first byte), recovery (its top bit), then the
// slice size less one; then the stream.
Seed const seed_list[] = {
    {"empty stream", "00 00"},
    {"one event, 4 threads, slices of 1", "03 00  00 00 01 00 00 00 00 c0"},
    {"two events and a fragment, 2 threads", "01 00  00 00 01 00 00 00 00 c0  27 00 01 00 00 00 00 c0  aa bb"},
    {"out of sync after three, slices of 2",
     "07 01  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
    {"recovery: a byte inserted, then 16 events",
     "83 03  00 00 01 00 00 00 00 c0  ee  "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0 "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0 "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0 "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0"},
    {"recovery: out of sync and nothing after", "85 00  00 00 01 00 00 00 00 c0  00 00 00 c0 00 00 01 00  01"},
};

std::span<Seed const> seeds() { return seed_list; }

}  // namespace pkt64::fuzz
