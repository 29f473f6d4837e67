// pkt64mkrun MS EVENTS_PER_MS FILE: writes a run of MS milliseconds for the
// benchmarks of time frames, the same bytes for the same arguments on every
// host. Each millisecond is an elapsed-time tag, then, once a second, a
// bed-position tag (the bed steps through four positions, a quarter of the
// run each) and a lost-event tally, then 0 to 2 * EVENTS_PER_MS - 1 events
// with uniformly random fields: EVENTS_PER_MS a millisecond on average.
// Written a block at a time: memory stays flat whatever the size.
#include <pkt64/pkt64.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// splitmix64, as pkt64mkdata.
struct Rng {
    std::uint64_t s;
    std::uint64_t next()
    {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(next() % n); }
};

pkt64::Packet64 random_event(Rng& r)
{
    pkt64::EventFields f{};
    f.ax = r.below(64);
    f.bx = r.below(64);
    f.xe = r.below(256);
    f.ay = r.below(128);
    f.by = r.below(128);
    f.ae = r.below(256);
    f.be = r.below(256);
    f.tof = static_cast<std::int32_t>(r.below(512)) - 256;
    f.prompt = r.below(2);
    return pkt64::encode_event(f);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s ms events_per_ms out_file\n", argv[0]);
        return 2;
    }
    std::uint32_t const ms = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    std::uint32_t const per_ms = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    std::FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr || ms == 0 || per_ms == 0) {
        std::fprintf(stderr, "cannot open %s, or no run to write\n", argv[3]);
        return 1;
    }
    Rng r{20270101};
    std::vector<unsigned char> block;
    block.reserve(8 << 16);
    auto put = [&](pkt64::Packet64 p) {
        unsigned char b[pkt64::packet_size];
        pkt64::store_packet(p, b);
        block.insert(block.end(), b, b + sizeof b);
        if (block.size() >= (8u << 16)) {
            if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) std::exit(1);
            block.clear();
        }
    };
    std::int32_t const beds[] = {0, 2000, 4000, 6000};
    for (std::uint32_t t = 0; t < ms; ++t) {
        put(pkt64::encode_elapsed_time(t));
        if (t % 1000 == 0) {
            put(pkt64::encode_horiz_bed_pos(beds[static_cast<std::uint64_t>(t) * 4 / ms]));
            put(pkt64::encode_lost_event_tally(r.below(per_ms * 20 + 1)));
        }
        for (std::uint32_t n = r.below(2 * per_ms); n > 0; --n) put(random_event(r));
    }
    if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) return 1;
    return std::fclose(out) == 0 ? 0 : 1;
}
