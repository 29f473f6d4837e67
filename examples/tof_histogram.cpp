// tof_histogram FILE: a text histogram of the events' time of flight, in 16
// bins of 32 values from -256 to 255, from the pkt64 library's column
// decoder. Only the tof column is given: every other field is skipped.
#include <pkt64/columns.h>
#include <pkt64/reader.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t batch = 4096;
pkt64::Packet64 packets[batch];
std::int16_t tof[batch];

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tof_histogram FILE\n");
        return 2;
    }
    pkt64::Reader r;
    if (int const err = pkt64::open_reader(r, argv[1])) {
        std::fprintf(stderr, "tof_histogram: %s: %s\n", argv[1], std::strerror(err));
        return 1;
    }
    pkt64::EventColumns ev{};
    ev.tof = tof;
    pkt64::TagColumns const tags{};
    std::uint64_t bins[16] = {}, events = 0;
    while (r.end.kind == pkt64::EndKind::reading) {
        pkt64::Batch const b = pkt64::read_batch(r, packets);  // b.error == EINTR: a signal came; read on
        pkt64::KindCounts const c = pkt64::decode_columns(b.packets, b.first_pkt_cnt, ev, tags);
        for (std::size_t i = 0; i < c.events; ++i) ++bins[(tof[i] + 256) / 32];
        events += c.events;
    }
    pkt64::ReadEnd const e = r.end;
    pkt64::close_reader(r);

    std::printf("tof of %" PRIu64 " events\n", events);
    std::uint64_t const most = std::max<std::uint64_t>(1, *std::max_element(bins, bins + 16));
    for (int i = 0; i < 16; ++i) {
        auto const bar = static_cast<std::size_t>((bins[i] * 60 + most / 2) / most);
        std::printf("%5d %5d %8" PRIu64 " %s\n", -256 + 32 * i, -225 + 32 * i, bins[i], std::string(bar, '#').c_str());
    }
    if (e.kind == pkt64::EndKind::end_of_input) return 0;
    std::fprintf(stderr, "tof_histogram: %s: %s after %" PRIu64 " packets\n", argv[1],
                 e.kind == pkt64::EndKind::out_of_sync ? "out of sync" : std::strerror(e.error), e.pkt_cnt);
    return 1;
}
