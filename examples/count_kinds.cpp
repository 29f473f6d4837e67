// count_kinds FILE: counts the packets of each kind in a packet file, using
// only the pkt64 library. Shown in the README; keep the two alike.
#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) return 1;
    std::uint64_t events = 0, kinds[4] = {}, out_of_sync = 0;
    unsigned char b[pkt64::packet_size];
    while (std::fread(b, 1, sizeof b, in) == sizeof b) {
        pkt64::Packet64 const p = pkt64::load_packet(b);
        if (!pkt64::is_in_sync(p))
            ++out_of_sync;
        else if (!pkt64::is_tag(p))
            ++events;
        else
            ++kinds[pkt64::classify_tag(p)];
    }
    std::printf("events %" PRIu64 " elapsed-time %" PRIu64 " bed-position %" PRIu64 " lost-tally %" PRIu64
                " unrecognised %" PRIu64 " out-of-sync %" PRIu64 "\n",
                events, kinds[pkt64::TAG64_ElapsedTime], kinds[pkt64::TAG64_HorizBedPos],
                kinds[pkt64::TAG64_LostEventTally], kinds[pkt64::TAG64_Unrecognised], out_of_sync);
    return std::ferror(in) ? 1 : 0;
}
