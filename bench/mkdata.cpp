// pkt64mkdata N FILE: writes N in-sync packets for benchmarks, the same bytes
// for the same N on every host. About 95 % are events with uniformly random
// fields, about 5 % tags of the three kinds, and about 1 in 1000 an
// unrecognised tag.
#include <pkt64/pkt64.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// splitmix64: small, fast and defined the same everywhere, unlike the
// standard library's distributions.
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

pkt64::Packet64 make_packet(Rng& r)
{
    std::uint32_t const roll = r.below(1000);
    if (roll == 0) return {0x40000000u | r.below(0x10000), 0x80000000u | r.below(0x8000)};  // bit 15 clear: no code
    if (roll <= 17) return pkt64::encode_elapsed_time(r.below(0x20000000));
    if (roll <= 34) return pkt64::encode_horiz_bed_pos(static_cast<std::int32_t>(r.below(0x100000)) - 0x80000);
    if (roll <= 51) return pkt64::encode_lost_event_tally(r.below(0x100000));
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s packets out_file\n", argv[0]);
        return 2;
    }
    std::uint64_t const n = std::strtoull(argv[1], nullptr, 10);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", argv[2]);
        return 1;
    }
    Rng r{20261222};
    std::vector<unsigned char> block;
    block.reserve(8 << 16);
    for (std::uint64_t i = 0; i < n; ++i) {
        unsigned char b[pkt64::packet_size];
        pkt64::store_packet(make_packet(r), b);
        block.insert(block.end(), b, b + sizeof b);
        if (block.size() >= (8u << 16) || i + 1 == n) {
            if (std::fwrite(block.data(), 1, block.size(), out) != block.size()) return 1;
            block.clear();
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
