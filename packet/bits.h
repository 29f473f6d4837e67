// Bit moving shared by the codecs and the column decoder; internal to the
// library, never installed.
#ifndef PKT64_PACKET_BITS_H
#define PKT64_PACKET_BITS_H

#include <pkt64/pkt64.h>

#include <cstdint>

namespace pkt64::bits {

// Bits lo..lo+n-1 of v, moved to bits to..to+n-1: one shift and one mask.
constexpr std::uint32_t place(std::uint32_t v, unsigned lo, unsigned n, unsigned to)
{
    std::uint32_t const mask = ((1u << n) - 1u) << to;
    return (lo >= to ? v >> (lo - to) : v << (to - lo)) & mask;
}

// v's low n bits taken as an n-bit two's-complement number.
constexpr std::int32_t sign_extend(std::uint32_t v, unsigned n)
{
    std::uint32_t const sign = 1u << (n - 1);
    return static_cast<std::int32_t>(place(v, 0, n, 0) ^ sign) - static_cast<std::int32_t>(sign);
}

// The fields of the event packet (w1, w2); see the bit map in pkt64.h.
constexpr EventFields event_fields(std::uint32_t w1, std::uint32_t w2)
{
    std::uint32_t const tof =
        place(w1, 25, 3, 0) | place(w2, 25, 3, 3) | place(w1, 28, 1, 6) | place(w2, 28, 1, 7) | place(w1, 29, 1, 8);
    EventFields f{};
    f.ax = place(w1, 0, 6, 0);
    f.bx = place(w2, 0, 6, 0);
    f.xe = place(w1, 16, 3, 0) | place(w2, 16, 3, 3) | place(w1, 6, 1, 6) | place(w2, 6, 1, 7);
    f.ay = place(w1, 8, 7, 0);
    f.by = place(w2, 8, 7, 0);
    f.ae = place(w1, 19, 6, 0) | place(w1, 15, 1, 6) | place(w1, 7, 1, 7);
    f.be = place(w2, 19, 6, 0) | place(w2, 15, 1, 6) | place(w2, 7, 1, 7);
    f.tof = sign_extend(tof, 9);
    f.prompt = place(w2, 30, 1, 0);
    return f;
}

}  // namespace pkt64::bits

#endif  // PKT64_PACKET_BITS_H
