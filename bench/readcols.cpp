// pkt64readcols FILE [records]: reads FILE with the library's reader and
// decodes every batch into columns, then prints the counts. bench/reader.sh
// times it against cat FILE > /dev/null; it is kept apart from the Google
// Benchmark program so that it starts as fast as cat. With `records`, as
// pkt64.iter_read reads a file with no Python about it: reads of 1 MiB,
// each decoded in steps of 8192 packets into packed records (pkt_cnt, then
// the event's fields, 18 bytes) made once for the whole read, the floor of
// bench/stream_python.py.
#include <pkt64/columns.h>
#include <pkt64/reader.h>

#include "columns_room.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace pkt64::bench;

namespace {

// The packets of a read as iter_read's records: one per event, pkt_cnt
// then the fields ax to prompt, packed; each tag kind's records likewise.
constexpr std::size_t event_size = 18, elapsed_size = 12, bed_size = 16, lost_size = 12;
constexpr std::size_t read_packets = std::size_t{1} << 17;

template <typename T>
pkt64::Strided<T> at(std::vector<unsigned char>& v, std::size_t offset, std::size_t stride)
{
    return {v.data() + offset, stride, v.size() / stride};
}

std::uint64_t records(pkt64::Reader& r)
{
    std::vector<unsigned char> ev(read_packets * event_size), et(read_packets * elapsed_size),
        hb(read_packets * bed_size), lt(read_packets * lost_size);
    pkt64::StridedEventColumns e{};
    e.pkt_cnt = at<std::uint64_t>(ev, 0, event_size);
    pkt64::Strided<std::uint8_t>* const bytes[] = {&e.ax, &e.bx, &e.xe, &e.ay, &e.by, &e.ae, &e.be};
    for (std::size_t k = 0; k < 7; ++k) *bytes[k] = at<std::uint8_t>(ev, 8 + k, event_size);
    e.tof = at<std::int16_t>(ev, 15, event_size);
    e.prompt = at<std::uint8_t>(ev, 17, event_size);
    pkt64::StridedTagColumns const t{at<std::uint64_t>(et, 0, elapsed_size), at<std::uint32_t>(et, 8, elapsed_size),
                                     at<std::uint64_t>(hb, 0, bed_size),     at<std::uint32_t>(hb, 8, bed_size),
                                     at<std::int32_t>(hb, 12, bed_size),     at<std::uint64_t>(lt, 0, lost_size),
                                     at<std::uint32_t>(lt, 8, lost_size)};
    std::vector<pkt64::Packet64> buf(read_packets);
    pkt64::TimeState time{};
    std::uint64_t events = 0;
    for (pkt64::Batch b; !(b = pkt64::read_batch(r, buf)).packets.empty();) {
        // Each read from the records' start, as a batch reused.
        pkt64::StridedEventColumns ev_at = e;
        pkt64::StridedTagColumns tags_at = t;
        for (std::size_t k = 0; k < b.packets.size(); k += batch) {
            std::span<pkt64::Packet64 const> const step = b.packets.subspan(k, std::min(batch, b.packets.size() - k));
            pkt64::KindCounts const n = pkt64::decode_strided(step, b.first_pkt_cnt + k, ev_at, tags_at, &time);
            auto on = []<typename T>(pkt64::Strided<T>& s, std::size_t m) {
                s.data = static_cast<unsigned char*>(s.data) + m * s.stride;
                s.size -= m;
            };
            on(ev_at.pkt_cnt, n.events);
            for (pkt64::Strided<std::uint8_t>* f :
                 {&ev_at.ax, &ev_at.bx, &ev_at.xe, &ev_at.ay, &ev_at.by, &ev_at.ae, &ev_at.be, &ev_at.prompt})
                on(*f, n.events);
            on(ev_at.tof, n.events);
            on(tags_at.elapsed_time_pkt_cnt, n.elapsed_time);
            on(tags_at.ms, n.elapsed_time);
            on(tags_at.horiz_bed_pos_pkt_cnt, n.horiz_bed_pos);
            on(tags_at.hbp, n.horiz_bed_pos);
            on(tags_at.hbp_se, n.horiz_bed_pos);
            on(tags_at.lost_event_tally_pkt_cnt, n.lost_event_tally);
            on(tags_at.lost, n.lost_event_tally);
            events += n.events;
        }
    }
    return events;
}

}  // namespace

int main(int argc, char** argv)
{
    bool const as_records = argc == 3 && std::strcmp(argv[2], "records") == 0;
    if (argc < 2 || (argc == 3 && !as_records) || argc > 3) {
        std::fprintf(stderr, "usage: pkt64readcols FILE [records]\n");
        return 2;
    }
    char const* const path = argv[1];
    pkt64::Reader r;
    if (int const err = pkt64::open_reader(r, path)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
        return 1;
    }
    if (as_records) {
        std::uint64_t const events = records(r);
        std::printf("%" PRIu64 " packets, %" PRIu64 " events\n", r.end.pkt_cnt, events);
        pkt64::close_reader(r);
        return r.end.kind == pkt64::EndKind::end_of_input ? 0 : 1;
    }
    Columns c;
    pkt64::EventColumns const ev = c.ev();
    pkt64::TagColumns const tags = c.tags();
    std::vector<pkt64::Packet64> buf(batch);
    std::uint64_t events = 0;
    for (pkt64::Batch b; !(b = pkt64::read_batch(r, buf)).packets.empty();) {
        pkt64::KindCounts const n = pkt64::decode_columns(b.packets, b.first_pkt_cnt, ev, tags);
        events += n.events;
    }
    std::printf("%" PRIu64 " packets, %" PRIu64 " events\n", r.end.pkt_cnt, events);
    pkt64::close_reader(r);
    return r.end.kind == pkt64::EndKind::end_of_input ? 0 : 1;
}
