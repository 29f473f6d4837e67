// The straightforward dumper, the yardstick of the benchmark: 4-byte fread
// items and one printf of each line's format string. Prints the same bytes as
// pkt64dump for every file that ends at its end (no read or write errors).
#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

bool read_word(std::FILE* in, std::uint32_t& w)
{
    unsigned char b[4];
    if (std::fread(b, 4, 1, in) != 1) return false;
    w = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return true;
}

int d(std::uint32_t v) { return static_cast<int>(v); }

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: %s in_file_name\n", argv[0]);
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::printf("No file opened %s\n", argv[1]);
        return 1;
    }
    std::uint64_t pkt_cnt = 0;
    pkt64::Packet64 p{};
    for (;;) {
        if (!read_word(in, p.ew1)) break;
        if (!read_word(in, p.ew2)) continue;
        if (!pkt64::is_in_sync(p)) {
            std::printf(" PACKET SYNC ERROR 64_bit_word_cnt: %" PRIu64 " ew1 ew2: %x %x\n", pkt_cnt, p.ew1, p.ew2);
            return 1;
        }
        ++pkt_cnt;
        if (!pkt64::is_tag(p)) {
            pkt64::EventFields const f = pkt64::decode_event(p);
            std::printf(
                " EVENT: pkt_cnt: %" PRIu64
                " ew2 ew1(h): %8x %8x ax bx: %2d %2d xe %3d ay by: %2d %2d ae,be: %3d %3d tof(h): %3x tof_se(d): %4d prompt: %1d\n",
                pkt_cnt, p.ew2, p.ew1, d(f.ax), d(f.bx), d(f.xe), d(f.ay), d(f.by), d(f.ae), d(f.be),
                pkt64::tof_pattern(f.tof), f.tof, d(f.prompt));
            continue;
        }
        switch (pkt64::classify_tag(p)) {
        case pkt64::TAG64_ElapsedTime: {
            std::uint32_t const ms = pkt64::decode_elapsed_time(p);
            std::printf(" TAG64_ElapsedTime:    pkt_cnt: %" PRIu64 " ew2 ew1(h): %8x %8x ms(h): %7x ms(d): %9d\n",
                        pkt_cnt, p.ew2, p.ew1, ms, d(ms));
            break;
        }
        case pkt64::TAG64_HorizBedPos: {
            pkt64::HorizBedPos const h = pkt64::decode_horiz_bed_pos(p);
            std::printf(" TAG64_HorizBedPos:    pkt_cnt: %" PRIu64
                        " ew2 ew1(h): %8x %8x hbp(h):   %6x hbp_se(d): %8d\n",
                        pkt_cnt, p.ew2, p.ew1, h.hbp, h.hbp_se);
            break;
        }
        case pkt64::TAG64_LostEventTally:
            std::printf(" TAG64_LostEventTally: pkt_cnt: %" PRIu64 " ew2 ew1(h): %8x %8x lost(d): %7d\n", pkt_cnt,
                        p.ew2, p.ew1, d(pkt64::decode_lost_event_tally(p)));
            break;
        case pkt64::TAG64_Unrecognised: break;
        }
    }
    std::fclose(in);
    return 0;
}
