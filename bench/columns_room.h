// Room for one batch of packets in every column of the column decoder, for
// the benchmark programs.
#ifndef PKT64_BENCH_COLUMNS_ROOM_H
#define PKT64_BENCH_COLUMNS_ROOM_H

#include <pkt64/columns.h>

#include <cstdint>
#include <vector>

namespace pkt64::bench {

constexpr std::size_t batch = 8192;

// Each column has room for a whole batch, since a batch may be all of one kind; decoding one never
// stops for want of room.
struct Columns {
    // Row 0 is for events, rows 1 to 3 for elapsed-time, bed-position and lost-event tags.
    std::vector<std::uint64_t> cnt = std::vector<std::uint64_t>(4 * batch);
    std::vector<std::uint8_t> u8 = std::vector<std::uint8_t>(8 * batch);
    std::vector<std::int16_t> tof = std::vector<std::int16_t>(batch);
    std::vector<std::uint32_t> u32 = std::vector<std::uint32_t>(3 * batch);
    std::vector<std::int32_t> hbp_se = std::vector<std::int32_t>(batch);
    // The spans point into this object's vectors, so it must outlive them. The two empty ones at
    // the end are ms and hbp_se, which the decoder then skips.
    pkt64::EventColumns ev()
    {
        auto row = [&](std::size_t i) { return std::span<std::uint8_t>(&u8[i * batch], batch); };
        return {{cnt.data(), batch}, row(0), row(1), row(2), row(3), row(4), row(5), row(6), tof, row(7), {}, {}};
    }
    pkt64::TagColumns tags()
    {
        auto cnts = [&](std::size_t i) { return std::span<std::uint64_t>(&cnt[i * batch], batch); };
        auto words = [&](std::size_t i) { return std::span<std::uint32_t>(&u32[i * batch], batch); };
        return {cnts(1), words(0), cnts(2), words(1), hbp_se, cnts(3), words(2)};
    }
};

}  // namespace pkt64::bench

#endif
