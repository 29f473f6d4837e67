// pkt64: the 64-bit packet format of the data-acquisition stream.
//
// A stream is nothing but packets. Each packet is two unsigned 32-bit words,
// ew1 then ew2, and occupies 8 bytes in a file: ew1 first, each word least
// significant byte first, whatever the host's byte order. There is no header,
// trailer or filler; packet n starts at byte 8n.
//
// Bit 31 of each word marks its place: a packet is in sync when ew1 bit 31 is
// 0 and ew2 bit 31 is 1. ew1 bit 30 is the kind bit: 0 for an event packet,
// 1 for a tag packet. The kind bit means something only in an in-sync packet.
//
// Every operation is a pure function of plain values: no state, no
// allocation, no I/O, no failure. A reader calls, for each packet,
// is_in_sync, then is_tag, then decode_event or classify_tag and the decoder
// of the kind it returns.
#ifndef PKT64_PKT64_H
#define PKT64_PKT64_H

#include <cstddef>
#include <cstdint>

namespace pkt64 {

// ---------------------------------------------------------------- framing

struct Packet64 {
    std::uint32_t ew1;
    std::uint32_t ew2;

    friend constexpr bool operator==(Packet64, Packet64) = default;
};

// Bytes one packet occupies in a file.
inline constexpr std::size_t packet_size = 8;

// The framing operations are defined here, being one or two instructions
// each, so that a reader's loop pays no call for them.

// The packet stored at b[0..7]: ew1 from bytes 0-3, ew2 from bytes 4-7,
// each least significant byte first.
constexpr Packet64 load_packet(unsigned char const* b)
{
    auto le32 = [](unsigned char const* q) {
        return std::uint32_t{q[0]} | std::uint32_t{q[1]} << 8 | std::uint32_t{q[2]} << 16 | std::uint32_t{q[3]} << 24;
    };
    return {le32(b), le32(b + 4)};
}

// Stores p into b[0..7] in the file's byte order.
constexpr void store_packet(Packet64 p, unsigned char* b)
{
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<unsigned char>(p.ew1 >> (8 * i));
        b[4 + i] = static_cast<unsigned char>(p.ew2 >> (8 * i));
    }
}

// True when ew1 bit 31 is 0 and ew2 bit 31 is 1.
constexpr bool is_in_sync(Packet64 p) { return (p.ew1 & 0x80000000u) == 0 && (p.ew2 & 0x80000000u) != 0; }

// True when ew1 bit 30 (the kind bit) is 1. Looks at nothing else; meant for
// packets that passed is_in_sync.
constexpr bool is_tag(Packet64 p) { return (p.ew1 & 0x40000000u) != 0; }

// ---------------------------------------------------------------- events
//
// Side A's fields lie in ew1 and side B's in ew2 at the same positions; xe
// and tof are spread over both words.
//
// ew1: 31 sync=0 | 30 kind=0 | 29 tof8 | 28 tof6 | 27-25 tof2-0 | 24-19 ae5-0
//      18-16 xe2-0 | 15 ae6 | 14-8 ay | 7 ae7 | 6 xe6 | 5-0 ax
// ew2: 31 sync=1 | 30 prompt | 29 unused (0 when encoded, ignored when decoded)
//      28 tof7 | 27-25 tof5-3 | 24-19 be5-0 | 18-16 xe5-3 | 15 be6 | 14-8 by
//      7 be7 | 6 xe7 | 5-0 bx

struct EventFields {
    std::uint32_t ax;      // 6 bits, 0..63
    std::uint32_t bx;      // 6 bits, 0..63
    std::uint32_t xe;      // 8 bits, 0..255
    std::uint32_t ay;      // 7 bits, 0..127
    std::uint32_t by;      // 7 bits, 0..127
    std::uint32_t ae;      // 8 bits, 0..255
    std::uint32_t be;      // 8 bits, 0..255
    std::int32_t tof;      // 9-bit two's complement, -256..255
    std::uint32_t prompt;  // 1 bit

    friend constexpr bool operator==(EventFields const&, EventFields const&) = default;
};

// The in-sync event packet carrying f. Each field is first cut to its width
// (tof to the low 9 bits of its two's complement), so no value can reach a
// neighbouring field, the kind bit or the sync bits.
Packet64 encode_event(EventFields const& f);

// The fields an event packet carries, each inside its range; tof is sign
// extended from its 9-bit pattern. The sync bits, the kind bit and ew2 bit 29
// play no part.
EventFields decode_event(Packet64 p);

// The 9-bit pattern an event packet carries for tof: the low 9 bits of its
// two's complement (-256 is 0x100, -1 is 0x1FF, 255 is 0xFF).
constexpr std::uint32_t tof_pattern(std::int32_t tof) { return static_cast<std::uint32_t>(tof) & 0x1FFu; }

// ---------------------------------------------------------------- tags
//
// ew1: 31 sync=0 | 30 kind=1 | 29-16 0 when encoded, ignored | 15-0 payload 15-0
// ew2: 31 sync=1 | 30-16 0 when encoded, ignored | 15-0 tag code and payload
// high part. The codes start at ew2 bit 15 and are prefix-free:
//   TAG64_ElapsedTime     100      in bits 15-13, bits 12-0 are ms 28-16
//   TAG64_HorizBedPos     11000100 in bits 15-8,  bits 7-0 are hbp 23-16
//   TAG64_LostEventTally  101111   in bits 15-10, bits 9-8 ignored,
//                                                 bits 7-0 are lost 23-16

enum TagKind : std::uint8_t {
    TAG64_ElapsedTime,
    TAG64_HorizBedPos,
    TAG64_LostEventTally,
    TAG64_Unrecognised,
};

// The kind of a tag packet, from ew2 bits 8-15 alone.
TagKind classify_tag(Packet64 p);

// Elapsed time in milliseconds; ms is cut to its low 29 bits.
Packet64 encode_elapsed_time(std::uint32_t ms);
// ms, 0..0x1FFFFFFF.
std::uint32_t decode_elapsed_time(Packet64 p);

// Horizontal bed position. The encoder carries the low 20 bits of hbp's two's
// complement (-524288..524287 unchanged) and leaves payload bits 20-23 at 0.
Packet64 encode_horiz_bed_pos(std::int32_t hbp);

struct HorizBedPos {
    std::uint32_t hbp;    // raw 24-bit payload, 0..0xFFFFFF
    std::int32_t hbp_se;  // hbp sign-extended from bit 19

    friend constexpr bool operator==(HorizBedPos, HorizBedPos) = default;
};
// The raw payload and its sign-extended value. With payload bit 19 set, bits
// 20-31 of hbp_se are set whatever payload bits 20-23 held.
HorizBedPos decode_horiz_bed_pos(Packet64 p);

// Lost event tally; the encoder carries the low 20 bits of lost.
Packet64 encode_lost_event_tally(std::uint32_t lost);
// lost, 0..0xFFFFFF (bits 20-23 come only from packets made elsewhere).
std::uint32_t decode_lost_event_tally(Packet64 p);

}  // namespace pkt64

#endif  // PKT64_PKT64_H
