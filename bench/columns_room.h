// Room for one batch of packets in every column of the column decoder, for
// the benchmark programs.
#ifndef PKT64_BENCH_COLUMNS_ROOM_H
#define PKT64_BENCH_COLUMNS_ROOM_H

#include <pkt64/columns.h>

#include <cstdint>
#include <vector>

namespace pkt64::bench {

constexpr std::size_t batch = 8192;

struct Columns {
    std::vector<std::uint64_t> cnt = std::vector<std::uint64_t>(4 * batch);
    std::vector<std::uint8_t> u8 = std::vector<std::uint8_t>(8 * batch);
    std::vector<std::int16_t> tof = std::vector<std::int16_t>(batch);
    std::vector<std::uint32_t> u32 = std::vector<std::uint32_t>(3 * batch);
    std::vector<std::int32_t> hbp_se = std::vector<std::int32_t>(batch);
    pkt64::EventColumns ev()
    {
        return {cnt.data(),     &u8[0],         &u8[batch],     &u8[2 * batch], &u8[3 * batch],
                &u8[4 * batch], &u8[5 * batch], &u8[6 * batch], tof.data(),     &u8[7 * batch]};
    }
    pkt64::TagColumns tags()
    {
        return {&cnt[batch], &u32[0], &cnt[2 * batch], &u32[batch], hbp_se.data(), &cnt[3 * batch], &u32[2 * batch]};
    }
};

}  // namespace pkt64::bench

#endif
