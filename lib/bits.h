// Bit moving shared by the codecs and the column decoder; internal to the
// library, never installed.
#ifndef PKT64_LIB_BITS_H
#define PKT64_LIB_BITS_H

#include <pkt64/pkt64.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pkt64::bits {

// Bits lo..lo+n-1 of v, moved to bits to..to+n-1: one shift and one mask.
constexpr std::uint32_t place(std::uint32_t v, unsigned lo, unsigned n, unsigned to)
{
    std::uint32_t const mask = ((1u << n) - 1u) << to;
    return (lo >= to ? v >> (lo - to) : v << (to - lo)) & mask;
}

// Tag codes: each kind's mask and value over ew2 bits 8-15, prefix-free.
inline constexpr std::uint32_t elapsed_time_mask = 0xE000u;
inline constexpr std::uint32_t elapsed_time_code = 0x8000u;
inline constexpr std::uint32_t horiz_bed_pos_mask = 0xFF00u;
inline constexpr std::uint32_t horiz_bed_pos_code = 0xC400u;
inline constexpr std::uint32_t lost_event_tally_mask = 0xFC00u;
inline constexpr std::uint32_t lost_event_tally_code = 0xBC00u;

// An elapsed-time tag's ms: ew1 bits 0-15, then ew2 bits 0-12.
constexpr std::uint32_t elapsed_time_ms(Packet64 p) { return place(p.ew1, 0, 16, 0) | place(p.ew2, 0, 13, 16); }

// v's low n bits taken as an n-bit two's-complement number.
constexpr std::int32_t sign_extend(std::uint32_t v, unsigned n)
{
    std::uint32_t const sign = 1u << (n - 1);
    return static_cast<std::int32_t>(place(v, 0, n, 0) ^ sign) - static_cast<std::int32_t>(sign);
}

// The event packet's bit map, for every decoder (encode_event writes it the
// other way, and proves at compile time that the two agree). `piece(w, lo, n, to)` gives bits
// lo..lo+n-1 of word w (0 for ew1, 1 for ew2) moved to bits to..to+n-1, in
// whatever integer type suits the caller; tof comes as its 9-bit pattern.
// No piece crosses from bit 15 to bit 16, so a caller may hold each word as
// two 16-bit halves.
template <class U>
struct EventPieces {
    U ax, bx, xe, ay, by, ae, be, tof9, prompt;
};

template <class U, class Piece>
constexpr EventPieces<U> event_pieces(Piece piece)
{
    EventPieces<U> f{};
    f.ax = piece(0, 0, 6, 0);
    f.bx = piece(1, 0, 6, 0);
    f.xe = U(piece(0, 16, 3, 0) | piece(1, 16, 3, 3) | piece(0, 6, 1, 6) | piece(1, 6, 1, 7));
    f.ay = piece(0, 8, 7, 0);
    f.by = piece(1, 8, 7, 0);
    f.ae = U(piece(0, 19, 6, 0) | piece(0, 15, 1, 6) | piece(0, 7, 1, 7));
    f.be = U(piece(1, 19, 6, 0) | piece(1, 15, 1, 6) | piece(1, 7, 1, 7));
    f.tof9 = U(piece(0, 25, 3, 0) | piece(1, 25, 3, 3) | piece(0, 28, 1, 6) | piece(1, 28, 1, 7) | piece(0, 29, 1, 8));
    f.prompt = piece(1, 30, 1, 0);
    return f;
}

// The fields of the event packet (w1, w2).
constexpr EventFields event_fields(std::uint32_t w1, std::uint32_t w2)
{
    auto const f = event_pieces<std::uint32_t>(
        [=](int w, unsigned lo, unsigned n, unsigned to) { return place(w == 0 ? w1 : w2, lo, n, to); });
    return {f.ax, f.bx, f.xe, f.ay, f.by, f.ae, f.be, sign_extend(f.tof9, 9), f.prompt};
}

// Packets read into memory as the file's bytes, made host words in place:
// the file stores each word least significant byte first, so on any other
// host the words are rebuilt from their bytes.
inline void to_host_order(Packet64* p, std::size_t n)
{
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char b[packet_size];
            std::memcpy(b, &p[i], packet_size);
            p[i] = load_packet(b);
        }
    }
}

}  // namespace pkt64::bits

#endif  // PKT64_LIB_BITS_H
