// count_kinds FILE: counts the packets of each kind in a packet file with the
// pkt64 library's reader, and says how the file ended. Shown in the README;
// keep the two alike.
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: count_kinds FILE\n");
        return 2;
    }
    pkt64::Reader r;
    if (int const err = pkt64::open_reader(r, argv[1])) {
        std::fprintf(stderr, "count_kinds: %s: %s\n", argv[1], std::strerror(err));
        return 1;
    }
    std::uint64_t events = 0, tags[4] = {};
    static pkt64::Packet64 buf[8192];
    while (r.end.kind == pkt64::EndKind::reading) {
        pkt64::Batch const b = pkt64::read_batch(r, buf);  // b.error == EINTR: a signal came; read on
        for (pkt64::Packet64 const p : b.packets) {
            if (pkt64::is_tag(p))
                ++tags[pkt64::classify_tag(p)];
            else
                ++events;
        }
    }
    std::printf("events %" PRIu64 " elapsed-time %" PRIu64 " bed-position %" PRIu64 " lost-tally %" PRIu64
                " unrecognised %" PRIu64 "\n",
                events, tags[pkt64::TAG64_ElapsedTime], tags[pkt64::TAG64_HorizBedPos],
                tags[pkt64::TAG64_LostEventTally], tags[pkt64::TAG64_Unrecognised]);
    pkt64::ReadEnd const e = r.end;
    pkt64::close_reader(r);
    switch (e.kind) {
    case pkt64::EndKind::end_of_input:
        std::printf("end of input after %" PRIu64 " packets, %d trailing bytes dropped\n", e.pkt_cnt, e.fragment);
        return 0;
    case pkt64::EndKind::out_of_sync:
        std::printf("out of sync after %" PRIu64 " packets, at byte %" PRIu64 ": ew1 %08" PRIx32 " ew2 %08" PRIx32 "\n",
                    e.pkt_cnt, e.offset, e.packet.ew1, e.packet.ew2);
        return 1;
    case pkt64::EndKind::read_error:
        std::printf("read error after %" PRIu64 " packets: %s\n", e.pkt_cnt, std::strerror(e.error));
        return 1;
    case pkt64::EndKind::reading: break;
    }
    return 1;
}
