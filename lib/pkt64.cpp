#include <pkt64/pkt64.h>

#include "bits.h"

#include <array>

namespace pkt64 {
namespace {

using bits::place;

// The sync and kind bits; is_in_sync and is_tag test them in the header.
constexpr std::uint32_t sync_bit = 0x80000000u;  // bit 31 of either word
constexpr std::uint32_t kind_bit = 0x40000000u;  // ew1 bit 30: tag packet

// Tag codes (bits.h): each kind's mask and value over ew2 bits 8-15, and
// the ew2 an encoder starts from (sync bit and code).
using bits::elapsed_time_code;
using bits::elapsed_time_mask;
using bits::horiz_bed_pos_code;
using bits::horiz_bed_pos_mask;
using bits::lost_event_tally_code;
using bits::lost_event_tally_mask;

constexpr std::uint32_t tag_ew1 = kind_bit;  // ew1 of every encoded tag

// Two's complement of a signed value, as the unsigned pattern of the same bits.
constexpr std::uint32_t pattern(std::int32_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

namespace {

// The map of bits::event_pieces, written the other way: each field's bits to
// their places in the words. It is written out rather than derived from
// that map because the map gives each field as an OR of pieces of the
// words, which does not say which field a piece belongs to; the check
// below proves, at compile time, that the two agree bit by bit.
constexpr Packet64 encode_event_words(EventFields const& f)
{
    std::uint32_t const tof = pattern(f.tof);
    std::uint32_t ew1 = 0;
    ew1 |= place(f.ax, 0, 6, 0);   // ax 0-5    -> ew1 0-5
    ew1 |= place(f.xe, 6, 1, 6);   // xe 6      -> ew1 6
    ew1 |= place(f.ae, 7, 1, 7);   // ae 7      -> ew1 7
    ew1 |= place(f.ay, 0, 7, 8);   // ay 0-6    -> ew1 8-14
    ew1 |= place(f.ae, 6, 1, 15);  // ae 6      -> ew1 15
    ew1 |= place(f.xe, 0, 3, 16);  // xe 0-2    -> ew1 16-18
    ew1 |= place(f.ae, 0, 6, 19);  // ae 0-5    -> ew1 19-24
    ew1 |= place(tof, 0, 3, 25);   // tof 0-2   -> ew1 25-27
    ew1 |= place(tof, 6, 1, 28);   // tof 6     -> ew1 28
    ew1 |= place(tof, 8, 1, 29);   // tof 8     -> ew1 29 (sign)

    std::uint32_t ew2 = sync_bit;
    ew2 |= place(f.bx, 0, 6, 0);       // bx 0-5    -> ew2 0-5
    ew2 |= place(f.xe, 7, 1, 6);       // xe 7      -> ew2 6
    ew2 |= place(f.be, 7, 1, 7);       // be 7      -> ew2 7
    ew2 |= place(f.by, 0, 7, 8);       // by 0-6    -> ew2 8-14
    ew2 |= place(f.be, 6, 1, 15);      // be 6      -> ew2 15
    ew2 |= place(f.xe, 3, 3, 16);      // xe 3-5    -> ew2 16-18
    ew2 |= place(f.be, 0, 6, 19);      // be 0-5    -> ew2 19-24
    ew2 |= place(tof, 3, 3, 25);       // tof 3-5   -> ew2 25-27
    ew2 |= place(tof, 7, 1, 28);       // tof 7     -> ew2 28
    ew2 |= place(f.prompt, 0, 1, 30);  // prompt    -> ew2 30
    return {ew1, ew2};
}

// Every bit of either word that an event carries survives a decode by the
// one map and this encode, and no other bit appears: the two maps agree.
constexpr bool maps_agree()
{
    for (int w = 0; w < 2; ++w)
        for (unsigned b = 0; b < 31; ++b) {
            if (w == 0 && b == 30) continue;  // ew1 bit 30 is the kind bit: an event's is 0
            std::uint32_t const bit = 1u << b;
            std::uint32_t const w1 = w == 0 ? bit : 0, w2 = sync_bit | (w == 1 ? bit : 0);
            Packet64 const p = encode_event_words(bits::event_fields(w1, w2));
            bool const carried = !(w == 1 && b == 29);  // ew2 bit 29 carries nothing
            if (p.ew1 != (carried ? w1 : 0) || p.ew2 != (carried ? w2 : sync_bit)) return false;
        }
    return true;
}
static_assert(maps_agree());

}  // namespace

Packet64 encode_event(EventFields const& f) { return encode_event_words(f); }

namespace {

// tof is spread over five pieces of the two words; a table turns the nine
// bits that carry it (ew1 bits 25-29 and ew2 bits 25-28, gathered by two
// shifts) into the signed value at once, built from the bit map itself.
constexpr std::uint32_t tof_key(std::uint32_t w1, std::uint32_t w2)
{
    return place(w1, 25, 5, 0) | place(w2, 25, 4, 5);
}

constexpr auto tof_table = [] {
    std::array<std::int16_t, 512> t{};
    for (std::uint32_t k = 0; k < t.size(); ++k)
        t[k] = static_cast<std::int16_t>(bits::event_fields(place(k, 0, 5, 25), place(k, 5, 4, 25)).tof);
    return t;
}();

// The key holds every bit tof is made of, and no other.
constexpr bool key_is_tof_bits()
{
    for (unsigned b = 0; b < 32; ++b) {
        for (int w = 0; w < 2; ++w) {
            std::uint32_t const w1 = w == 0 ? 1u << b : 0, w2 = w == 1 ? 1u << b : 0;
            bool const in_tof = bits::event_fields(w1, w2).tof != 0;
            if (in_tof != (tof_key(w1, w2) != 0)) return false;
        }
    }
    return true;
}
static_assert(key_is_tof_bits());

// Side A's fields lie in ew1 at the same places as side B's in ew2. With ew2
// above ew1 in one 64-bit word, each piece of ae moves be's piece too: both
// in the work of one. (The other pairs gain nothing: they are one piece each.)
constexpr std::uint64_t ae_be(std::uint32_t w1, std::uint32_t w2)
{
    std::uint64_t const v = w1 | std::uint64_t{w2} << 32;
    return bits::event_pieces<std::uint64_t>([v](int, unsigned lo, unsigned n, unsigned to) {
               std::uint64_t const mask = ((std::uint64_t{1} << n) - 1) << to;
               return (lo >= to ? v >> (lo - to) : v << (to - lo)) & (mask | mask << 32);
           })
        .ae;
}

constexpr bool ae_be_is_both()
{
    for (unsigned b = 0; b < 64; ++b) {
        std::uint32_t const w1 = b < 32 ? 1u << b : 0, w2 = b < 32 ? 0 : 1u << (b - 32);
        EventFields const f = bits::event_fields(w1, w2);
        if (ae_be(w1, w2) != (f.ae | std::uint64_t{f.be} << 32)) return false;
    }
    return true;
}
static_assert(ae_be_is_both());

}  // namespace

EventFields decode_event(Packet64 p)
{
    EventFields f = bits::event_fields(p.ew1, p.ew2);
    std::uint64_t const ab = ae_be(p.ew1, p.ew2);
    f.ae = static_cast<std::uint32_t>(ab);
    f.be = static_cast<std::uint32_t>(ab >> 32);
    f.tof = tof_table[tof_key(p.ew1, p.ew2)];
    return f;
}

TagKind classify_tag(Packet64 p)
{
    // The codes are prefix-free, so the order of the tests never matters.
    if ((p.ew2 & elapsed_time_mask) == elapsed_time_code) return TAG64_ElapsedTime;
    if ((p.ew2 & horiz_bed_pos_mask) == horiz_bed_pos_code) return TAG64_HorizBedPos;
    if ((p.ew2 & lost_event_tally_mask) == lost_event_tally_code) return TAG64_LostEventTally;
    return TAG64_Unrecognised;
}

Packet64 encode_elapsed_time(std::uint32_t ms)
{
    return {tag_ew1 | place(ms, 0, 16, 0), sync_bit | elapsed_time_code | place(ms, 16, 13, 0)};
}

std::uint32_t decode_elapsed_time(Packet64 p) { return bits::elapsed_time_ms(p); }

Packet64 encode_horiz_bed_pos(std::int32_t hbp)
{
    std::uint32_t const v = pattern(hbp);
    return {tag_ew1 | place(v, 0, 16, 0), sync_bit | horiz_bed_pos_code | place(v, 16, 4, 0)};
}

HorizBedPos decode_horiz_bed_pos(Packet64 p)
{
    std::uint32_t const hbp = place(p.ew1, 0, 16, 0) | place(p.ew2, 0, 8, 16);
    // Bit 19 is the sign of the 20-bit position; a set sign fills bits 20-31
    // whatever bits 20-23 held, a clear one leaves the raw 24-bit value.
    std::int32_t const se =
        place(hbp, 19, 1, 0) != 0 ? static_cast<std::int32_t>(hbp | 0xFFF00000u) : static_cast<std::int32_t>(hbp);
    return {hbp, se};
}

Packet64 encode_lost_event_tally(std::uint32_t lost)
{
    return {tag_ew1 | place(lost, 0, 16, 0), sync_bit | lost_event_tally_code | place(lost, 16, 4, 0)};
}

std::uint32_t decode_lost_event_tally(Packet64 p) { return place(p.ew1, 0, 16, 0) | place(p.ew2, 0, 8, 16); }

}  // namespace pkt64
