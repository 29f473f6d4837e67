// pkt64passes FILE THREADS [ROUNDS]: the parallel passes over FILE on
// THREADS threads, round after round in one process: the scan, then
// decode_range into every column (sized once, at the first round, so that
// the later rounds time the reads and the decoding, not the first touch of
// the columns). Prints each round's seconds: scan, decode, and their sum.
// bench/mmap.sh builds it against an earlier library too; built with
// PKT64PASSES_MAPPED (as CMake builds it) it reads the file through its map.
#include <pkt64/parallel.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: pkt64passes FILE THREADS [ROUNDS]\n");
        return 2;
    }
    pkt64::File f;
    if (int const err = pkt64::open_file(f, argv[1])) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(err));
        return 1;
    }
    pkt64::ParallelOptions o;
    o.threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
#if defined(PKT64PASSES_MAPPED)
    o.read_mapped = true;  // the file read through its map, not by offset
#endif
    int const rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<std::uint64_t> cnt[4];
    std::vector<std::uint8_t> u8[8];
    std::vector<std::int16_t> tof;
    std::vector<std::uint32_t> u32[3];
    std::vector<std::int32_t> hbp_se;
    using clock = std::chrono::steady_clock;
    for (int r = 0; r < rounds; ++r) {
        clock::time_point const t0 = clock::now();
        pkt64::Scan s;
        if (int const err = pkt64::scan_packets(s, pkt64::file_input(f.file), o)) {
            std::fprintf(stderr, "scan: %s\n", std::strerror(err));
            return 1;
        }
        clock::time_point const t1 = clock::now();
        pkt64::KindCounts const& c = s.counts;
        if (r == 0) {
            cnt[0].resize(c.events);
            for (auto& v : u8) v.resize(c.events);
            tof.resize(c.events);
            cnt[1].resize(c.elapsed_time);
            u32[0].resize(c.elapsed_time);
            cnt[2].resize(c.horiz_bed_pos);
            u32[2].resize(c.horiz_bed_pos);
            hbp_se.resize(c.horiz_bed_pos);
            cnt[3].resize(c.lost_event_tally);
            u32[1].resize(c.lost_event_tally);
        }
        pkt64::EventColumns const ev{cnt[0], u8[0], u8[1], u8[2], u8[3], u8[4], u8[5], u8[6], tof, u8[7], {}, {}};
        pkt64::TagColumns const tags{cnt[1], u32[0], cnt[2], u32[2], hbp_se, cnt[3], u32[1]};
        if (int const err = pkt64::decode_range(s, pkt64::whole_range(s), ev, tags)) {
            std::fprintf(stderr, "decode: %s\n", std::strerror(err));
            return 1;
        }
        clock::time_point const t2 = clock::now();
        auto const sec = [](clock::duration d) { return std::chrono::duration<double>(d).count(); };
        std::printf("%.4f %.4f %.4f\n", sec(t1 - t0), sec(t2 - t1), sec(t2 - t0));
    }
}
