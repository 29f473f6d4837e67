// The packet format library against the bit maps, worked examples and facts
// of doc/format.md.
#include "tag_codes.h"

#include <pkt64/packets.h>
#include <pkt64/pkt64.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

using namespace pkt64;

namespace {

using Bytes = std::array<unsigned char, 8>;

Bytes to_bytes(Packet64 p)
{
    Bytes b{};
    store_packet(p, b.data());
    return b;
}

// ---- A reference packer: the event bit map as data, packed bit by bit.
// Like tests/golden/make_pattern.py it states the bit positions again, from
// doc/format.md and apart from the library, and serves as an oracle for
// encode_event.
enum Field { AX, BX, XE, AY, BY, AE, BE, TOF, PROMPT, ZERO, ONE };
// Names where one bit of a word comes from: bit counts within the field, not within the word. ZERO
// and ONE are constants, which lets the fixed framing bits sit in the same tables as the data.
struct BitSource {
    Field field;
    unsigned bit;
};
// Index: word bit 0..31. Straight from the two word maps of an event packet.
// clang-format off
constexpr BitSource ew1_map[32] = {
    {AX, 0}, {AX, 1}, {AX, 2}, {AX, 3}, {AX, 4}, {AX, 5}, {XE, 6}, {AE, 7},
    {AY, 0}, {AY, 1}, {AY, 2}, {AY, 3}, {AY, 4}, {AY, 5}, {AY, 6}, {AE, 6},
    {XE, 0}, {XE, 1}, {XE, 2}, {AE, 0}, {AE, 1}, {AE, 2}, {AE, 3}, {AE, 4},
    {AE, 5}, {TOF, 0}, {TOF, 1}, {TOF, 2}, {TOF, 6}, {TOF, 8}, {ZERO, 0}, {ZERO, 0}};
// The fields are split over both words. For xe 133, binary 10000101, the low three bits put 5 at
// ew1 bits 16-18, the next three put 0 at ew2 bits 16-18, and bit 7 sets ew2 bit 6. Bit 31 is the
// constant 1 that sync asks of ew2, and bit 29 is 0.
constexpr BitSource ew2_map[32] = {
    {BX, 0}, {BX, 1}, {BX, 2}, {BX, 3}, {BX, 4}, {BX, 5}, {XE, 7}, {BE, 7},
    {BY, 0}, {BY, 1}, {BY, 2}, {BY, 3}, {BY, 4}, {BY, 5}, {BY, 6}, {BE, 6},
    {XE, 3}, {XE, 4}, {XE, 5}, {BE, 0}, {BE, 1}, {BE, 2}, {BE, 3}, {BE, 4},
    {BE, 5}, {TOF, 3}, {TOF, 4}, {TOF, 5}, {TOF, 7}, {ZERO, 0}, {PROMPT, 0}, {ONE, 0}};
// clang-format on

std::uint32_t field_value(EventFields const& f, Field k)
{
    switch (k) {
    case AX: return f.ax;
    case BX: return f.bx;
    case XE: return f.xe;
    case AY: return f.ay;
    case BY: return f.by;
    case AE: return f.ae;
    case BE: return f.be;
    // The conversion is modulo 2^32, so a negative value keeps its two's complement bits: -256
    // becomes 0xFFFFFF00, whose low nine bits are 0x100. The maps read only bits 0 to 8.
    case TOF: return static_cast<std::uint32_t>(f.tof);
    case PROMPT: return f.prompt;
    case ZERO: return 0;
    case ONE: return 1;
    }
    // Reached only by a value outside the enumerators; it gives every path a return value.
    return 0;
}

// Works from the word's side: for each word bit it looks up the source and fetches that one bit.
// Field bits that no map entry names are never fetched, so oversized values lose their high bits
// without disturbing a neighbour.
Packet64 reference_pack(EventFields const& f)
{
    Packet64 p{0, 0};
    for (unsigned i = 0; i < 32; ++i) {
        p.ew1 |= ((field_value(f, ew1_map[i].field) >> ew1_map[i].bit) & 1u) << i;
        p.ew2 |= ((field_value(f, ew2_map[i].field) >> ew2_map[i].bit) & 1u) << i;
    }
    return p;
}

// Each field's range as a member pointer and bounds.
struct FieldRange {
    char const* name;
    // Both ends are inclusive. The 64-bit type holds tof's negative bounds and the unsigned
    // fields' ranges alike.
    std::int64_t lo, hi;
    // A function pointer, because tof is signed and the other fields are not, so no single member
    // pointer type would fit them all. The lambdas made by the macro capture nothing and so
    // convert to it, each casting the value to its own field's type.
    void (*set)(EventFields&, std::int64_t);
};
// clang-format off
#define PKT64_FIELD(m, lo, hi) \
    FieldRange { #m, lo, hi, [](EventFields& f, std::int64_t v) { f.m = static_cast<decltype(f.m)>(v); } }
// The limits follow from the field widths: six bits give 0 to 63, and tof's nine signed bits give
// -256 to 255. A limit set too wide would break the round trips, as the encoder would cut the
// value.
FieldRange const field_ranges[] = {
    PKT64_FIELD(ax, 0, 63),   PKT64_FIELD(bx, 0, 63),   PKT64_FIELD(xe, 0, 255),
    PKT64_FIELD(ay, 0, 127),  PKT64_FIELD(by, 0, 127),  PKT64_FIELD(ae, 0, 255),
    PKT64_FIELD(be, 0, 255),  PKT64_FIELD(tof, -256, 255), PKT64_FIELD(prompt, 0, 1)};
#undef PKT64_FIELD
// clang-format on

EventFields random_fields(std::mt19937& rng)
{
    EventFields f{};
    // The distribution includes both ends, so every field stays within what a packet can carry and
    // decoding must return it exactly.
    for (auto const& r : field_ranges) r.set(f, std::uniform_int_distribution<std::int64_t>(r.lo, r.hi)(rng));
    return f;
}

}  // namespace

// Encoder and decoder are checked against each other and also against the reference packer, since
// a pair that misplaced the same bit in the same way would still round trip.
TEST(event, every_value_of_every_field_round_trips_among_varied_neighbours)
{
    // A fixed seed makes a failure repeatable. The table holds 1666 field values, so eight sets of
    // neighbours for each give 13328 packets.
    std::mt19937 rng(20261222);
    for (auto const& r : field_ranges) {
        SCOPED_TRACE(r.name);
        for (std::int64_t v = r.lo; v <= r.hi; ++v) {
            for (int k = 0; k < 8; ++k) {
                EventFields f = random_fields(rng);
                // Set after the random fill, which would otherwise overwrite the value under test.
                r.set(f, v);
                Packet64 const p = encode_event(f);
                ASSERT_EQ(p, reference_pack(f)) << v;
                ASSERT_TRUE(is_in_sync(p));
                ASSERT_FALSE(is_tag(p));
                ASSERT_EQ(decode_event(p), f) << v;
            }
        }
    }
}

TEST(event, worked_examples)
{
    struct Case {
        EventFields f;
        // The expected words are literals, so they hold even if encoder and decoder change
        // together. In the last case tof -100 has the pattern 0x19C, with bits 2, 3, 4, 7 and 8
        // set: bits 2 and 8 go to ew1 bits 27 and 29, the others to ew2 bits 25, 26 and 28.
        std::uint32_t ew1, ew2;
        // ew1 comes first and each word is stored low byte first, so 0x00010027 begins the packet
        // as 27 00 01 00.
        Bytes bytes;
        // The nine-bit two's complement pattern of tof: -100 is 512 - 100 = 412, or 0x19C.
        std::uint32_t tof9;
    };
    // clang-format off
    Case const cases[] = {
        {{0, 0, 1, 0, 0, 0, 0, 0, 1}, 0x00010000, 0xC0000000, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC0}, 0x0},
        {{39, 0, 1, 0, 0, 0, 0, 0, 1}, 0x00010027, 0xC0000000, {0x27, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xC0}, 0x0},
        {{0, 0, 133, 0, 0, 0, 0, 0, 1}, 0x00050000, 0xC0000040, {0x00, 0x00, 0x05, 0x00, 0x40, 0x00, 0x00, 0xC0}, 0x0},
        {{0, 0, 1, 0, 0, 0, 0, -256, 1}, 0x20010000, 0xC0000000, {0x00, 0x00, 0x01, 0x20, 0x00, 0x00, 0x00, 0xC0}, 0x100},
        {{0, 0, 1, 0, 0, 0, 0, -1, 1}, 0x3E010000, 0xDE000000, {0x00, 0x00, 0x01, 0x3E, 0x00, 0x00, 0x00, 0xDE}, 0x1FF},
        {{0, 0, 1, 0, 0, 0, 0, 255, 1}, 0x1E010000, 0xDE000000, {0x00, 0x00, 0x01, 0x1E, 0x00, 0x00, 0x00, 0xDE}, 0xFF},
        {{0, 0, 1, 0, 0, 0, 200, 0, 0}, 0x00010000, 0x80408080, {0x00, 0x00, 0x01, 0x00, 0x80, 0x80, 0x40, 0x80}, 0x0},
        {{63, 63, 255, 127, 127, 255, 255, -1, 1}, 0x3FFFFFFF, 0xDFFFFFFF, {0xFF, 0xFF, 0xFF, 0x3F, 0xFF, 0xFF, 0xFF, 0xDF}, 0x1FF},
        {{5, 17, 165, 66, 9, 195, 60, -100, 0}, 0x281DC285, 0x97E40951, {0x85, 0xC2, 0x1D, 0x28, 0x51, 0x09, 0xE4, 0x97}, 0x19C},
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ew1 << ' ' << c.ew2);
        Packet64 const p = encode_event(c.f);
        EXPECT_EQ(p, (Packet64{c.ew1, c.ew2}));
        EXPECT_EQ(to_bytes(p), c.bytes);
        EXPECT_EQ(load_packet(c.bytes.data()), p);
        EXPECT_EQ(decode_event(p), c.f);
        EXPECT_EQ(tof_pattern(c.f.tof), c.tof9);
    }
}

TEST(event, out_of_range_values_are_cut_to_their_width_and_touch_nothing_else)
{
    EventFields const base{0, 0, 1, 0, 0, 0, 0, 0, 1};
    struct Case {
        char const* what;
        // carried holds the values that are left once the extra high bits are gone, which is also
        // what decoding must return.
        EventFields given, carried;
    };
    // Changes one field of base through a member pointer. Both parameters are auto because the
    // signed tof and the unsigned fields need different pointer and value types.
    auto with = [&](auto m, auto v) {
        EventFields f = base;
        f.*m = v;
        return f;
    };
    // For tof the cut can flip the sign: 256 is 0x100, whose top bit of nine is the sign, so it
    // reads as -256, while -257 leaves 0x0FF and reads as 255. Elsewhere it is a plain remainder,
    // as 65 mod 64 is 1 for bx.
    Case const cases[] = {
        {"ax 64 is 0", with(&EventFields::ax, 64u), base},
        {"bx 65 is 1", with(&EventFields::bx, 65u), with(&EventFields::bx, 1u)},
        {"xe 256 is 0", with(&EventFields::xe, 256u), with(&EventFields::xe, 0u)},
        {"ay 128 is 0", with(&EventFields::ay, 128u), with(&EventFields::ay, 0u)},
        {"by 0xffffffff is 127", with(&EventFields::by, 0xFFFFFFFFu), with(&EventFields::by, 127u)},
        {"ae 0x1ff is 255", with(&EventFields::ae, 0x1FFu), with(&EventFields::ae, 255u)},
        {"be 256 is 0", with(&EventFields::be, 256u), with(&EventFields::be, 0u)},
        {"tof 256 is -256", with(&EventFields::tof, 256), with(&EventFields::tof, -256)},
        {"tof -257 is 255", with(&EventFields::tof, -257), with(&EventFields::tof, 255)},
        {"prompt 2 is 0", with(&EventFields::prompt, 2u), with(&EventFields::prompt, 0u)},
        {"everything all ones",
         {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, -1, 0xFFFFFFFFu},
         {63, 63, 255, 127, 127, 255, 255, -1, 1}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Packet64 const p = encode_event(c.given);
        EXPECT_EQ(p, encode_event(c.carried));
        EXPECT_TRUE(is_in_sync(p));
        EXPECT_FALSE(is_tag(p));
        // ew2 bit 29 belongs to no field, so even a prompt or tof with all its bits set must leave
        // it clear.
        EXPECT_EQ(p.ew2 & 0x20000000u, 0u);
        EXPECT_EQ(decode_event(p), c.carried);
    }
}

TEST(framing, only_ew1_bit31_clear_with_ew2_bit31_set_is_in_sync)
{
    EXPECT_TRUE(is_in_sync({0x00010000, 0xC0000000}));
    EXPECT_FALSE(is_in_sync({0x80010000, 0xC0000000}));
    EXPECT_FALSE(is_in_sync({0x00010000, 0x40000000}));
    EXPECT_FALSE(is_in_sync({0x80010000, 0x40000000}));
    // Words exchanged, as a read 4 bytes off a boundary would take them.
    EXPECT_FALSE(is_in_sync({0xC0000000, 0x00010000}));
    // Every bit is set except ew1 bits 30 and 31, and the next line sets ew1 bit 30 alone, so
    // nothing else can make a packet a tag.
    EXPECT_FALSE(is_tag({0x3FFFFFFF, 0xFFFFFFFF}));
    EXPECT_TRUE(is_tag({0x40000000, 0x00000000}));
}

TEST(event, decoding_ignores_ew2_bit29_and_sign_extends_tof)
{
    // The two packets differ in ew2 bit 29 only, which the encoder leaves 0 but a reader has to
    // accept as 1.
    EXPECT_EQ(decode_event({0x00010000, 0xE0000000}), decode_event({0x00010000, 0xC0000000}));
    // tof pattern -> value; bits 0-2 in ew1 25-27, 3-5 in ew2 25-27, 6 ew1 28, 7 ew2 28, 8 ew1 29.
    struct Case {
        std::uint32_t ew1, ew2;
        std::int32_t tof;
    };
    // For 0x180, pattern bit 7 is ew2 bit 28 and bit 8 is ew1 bit 29; 384 - 512 gives -128. The
    // other rows are the largest and smallest values and all ones.
    Case const cases[] = {
        {0x1E000000, 0x9E000000, 255},   // 0x0FF
        {0x20000000, 0x80000000, -256},  // 0x100
        {0x20000000, 0x90000000, -128},  // 0x180
        {0x3E000000, 0x9E000000, -1},    // 0x1FF
    };
    for (auto const& c : cases) EXPECT_EQ(decode_event({c.ew1, c.ew2}).tof, c.tof) << std::hex << c.ew1;
    // 255 and -1 differ only in ew1 bit 29.
    EventFields a{0, 0, 0, 0, 0, 0, 0, 255, 0}, b{0, 0, 0, 0, 0, 0, 0, -1, 0};
    EXPECT_EQ(encode_event(a).ew1 ^ encode_event(b).ew1, 0x20000000u);
    EXPECT_EQ(encode_event(a).ew2, encode_event(b).ew2);
}

// ---- tags

TEST(tag, worked_examples)
{
    struct Case {
        char const* what;
        Packet64 p;
        // The payload's low 16 bits fill ew1 and the rest goes to the bottom of ew2, under the
        // code. The largest ms, 0x1FFFFFFF, leaves 0xFFFF in ew1 and 0x1FFF in ew2, which with the
        // code bit 0x8000 makes 0x9FFF.
        std::uint32_t ew1, ew2;
        Bytes bytes;
    };
    // clang-format off
    Case const cases[] = {
        {"ms 0", encode_elapsed_time(0), 0x40000000, 0x80008000, {0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x80}},
        {"ms 8", encode_elapsed_time(8), 0x40000008, 0x80008000, {0x08, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x80}},
        {"ms max", encode_elapsed_time(0x1FFFFFFF), 0x4000FFFF, 0x80009FFF, {0xFF, 0xFF, 0x00, 0x40, 0xFF, 0x9F, 0x00, 0x80}},
        {"hbp 0", encode_horiz_bed_pos(0), 0x40000000, 0x8000C400, {0x00, 0x00, 0x00, 0x40, 0x00, 0xC4, 0x00, 0x80}},
        {"hbp -1", encode_horiz_bed_pos(-1), 0x4000FFFF, 0x8000C40F, {0xFF, 0xFF, 0x00, 0x40, 0x0F, 0xC4, 0x00, 0x80}},
        {"hbp -8", encode_horiz_bed_pos(-8), 0x4000FFF8, 0x8000C40F, {0xF8, 0xFF, 0x00, 0x40, 0x0F, 0xC4, 0x00, 0x80}},
        {"hbp max", encode_horiz_bed_pos(524287), 0x4000FFFF, 0x8000C407, {0xFF, 0xFF, 0x00, 0x40, 0x07, 0xC4, 0x00, 0x80}},
        {"hbp min", encode_horiz_bed_pos(-524288), 0x40000000, 0x8000C408, {0x00, 0x00, 0x00, 0x40, 0x08, 0xC4, 0x00, 0x80}},
        {"lost 0", encode_lost_event_tally(0), 0x40000000, 0x8000BC00, {0x00, 0x00, 0x00, 0x40, 0x00, 0xBC, 0x00, 0x80}},
        {"lost 8", encode_lost_event_tally(8), 0x40000008, 0x8000BC00, {0x08, 0x00, 0x00, 0x40, 0x00, 0xBC, 0x00, 0x80}},
        {"lost max", encode_lost_event_tally(0xFFFFF), 0x4000FFFF, 0x8000BC0F, {0xFF, 0xFF, 0x00, 0x40, 0x0F, 0xBC, 0x00, 0x80}},
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.p, (Packet64{c.ew1, c.ew2}));
        EXPECT_EQ(to_bytes(c.p), c.bytes);
        EXPECT_EQ(load_packet(c.bytes.data()), c.p);
    }
    EXPECT_EQ(decode_elapsed_time(encode_elapsed_time(0x1FFFFFFF)), 536870911u);
    // hbp is the raw unsigned payload and hbp_se the same bits with their sign extended from bit
    // 19: 0xFFFF8 is -8, because 0xFFFF8 - 0x100000 is -8.
    EXPECT_EQ(decode_horiz_bed_pos(encode_horiz_bed_pos(-1)), (HorizBedPos{0xFFFFF, -1}));
    EXPECT_EQ(decode_horiz_bed_pos(encode_horiz_bed_pos(-8)), (HorizBedPos{0xFFFF8, -8}));
    EXPECT_EQ(decode_horiz_bed_pos(encode_horiz_bed_pos(524287)), (HorizBedPos{0x7FFFF, 524287}));
    EXPECT_EQ(decode_horiz_bed_pos(encode_horiz_bed_pos(-524288)), (HorizBedPos{0x80000, -524288}));
    EXPECT_EQ(decode_lost_event_tally(encode_lost_event_tally(0xFFFFF)), 1048575u);
}

TEST(tag, every_carried_value_round_trips_and_classifies_as_its_kind)
{
    auto check = [](Packet64 p, TagKind k) { return is_in_sync(p) && is_tag(p) && classify_tag(p) == k; };
    // ms: every value of its low 16 bits and of its high 13, the other half varied.
    std::mt19937 rng(7);
    // Two passes stand in for all 2^29 values: each half is run through completely while the
    // random generator fills the other. The kind is checked in this pass only.
    for (std::uint32_t lo = 0; lo < 0x10000; ++lo) {
        std::uint32_t const ms = lo | (static_cast<std::uint32_t>(rng()) & 0x1FFFu) << 16;
        Packet64 const p = encode_elapsed_time(ms);
        ASSERT_TRUE(check(p, TAG64_ElapsedTime)) << ms;
        ASSERT_EQ(decode_elapsed_time(p), ms);
    }
    for (std::uint32_t hi = 0; hi < 0x2000; ++hi) {
        std::uint32_t const ms = hi << 16 | (static_cast<std::uint32_t>(rng()) & 0xFFFFu);
        ASSERT_EQ(decode_elapsed_time(encode_elapsed_time(ms)), ms);
    }
    // The 20-bit payloads are few enough, 1048576 each, to try every one.
    for (std::int32_t hbp = -524288; hbp <= 524287; ++hbp) {
        Packet64 const p = encode_horiz_bed_pos(hbp);
        ASSERT_TRUE(check(p, TAG64_HorizBedPos)) << hbp;
        ASSERT_EQ(decode_horiz_bed_pos(p).hbp_se, hbp);
        // The raw field is the low 20 bits of the two's complement value, so -1 must show as
        // 0xFFFFF.
        ASSERT_EQ(decode_horiz_bed_pos(p).hbp, static_cast<std::uint32_t>(hbp) & 0xFFFFFu);
    }
    for (std::uint32_t lost = 0; lost <= 0xFFFFF; ++lost) {
        Packet64 const p = encode_lost_event_tally(lost);
        ASSERT_TRUE(check(p, TAG64_LostEventTally)) << lost;
        ASSERT_EQ(decode_lost_event_tally(p), lost);
    }
}

TEST(tag, out_of_range_arguments_are_cut_to_their_low_bits)
{
    // ms keeps 29 bits, and 0x20000000 is the first value whose low 29 bits are all zero.
    EXPECT_EQ(encode_elapsed_time(0x20000000), encode_elapsed_time(0));
    EXPECT_EQ(encode_elapsed_time(0xFFFFFFFF), encode_elapsed_time(0x1FFFFFFF));
    // 524288 is 0x80000, just the sign bit of the 20-bit field, so it wraps to the lowest
    // position. In the same way -524289 keeps 0x7FFFF and becomes the highest.
    EXPECT_EQ(encode_horiz_bed_pos(524288), encode_horiz_bed_pos(-524288));
    EXPECT_EQ(decode_horiz_bed_pos(encode_horiz_bed_pos(524288)), (HorizBedPos{0x80000, -524288}));
    EXPECT_EQ(encode_horiz_bed_pos(0x100000), encode_horiz_bed_pos(0));
    EXPECT_EQ(encode_horiz_bed_pos(-524289), encode_horiz_bed_pos(524287));
    EXPECT_EQ(encode_lost_event_tally(0x100000), encode_lost_event_tally(0));
    EXPECT_EQ(encode_lost_event_tally(0xFFFFFFFF), encode_lost_event_tally(0xFFFFF));
}

TEST(tag, packets_made_elsewhere)
{
    struct Case {
        std::uint32_t ew1, ew2;
        TagKind kind;
        std::uint32_t value;  // ms, hbp or lost
        std::int32_t hbp_se;
    };
    // Decoding reads eight payload bits from ew2, more than the encoder fills. With bit 19 clear,
    // 0xF01234 stays as it is, 15733300; with it set, 0xF81234 is filled with ones above and
    // becomes -519628. In the elapsed time row the payload's high part is 1, so ms is 65536 +
    // 0x1234 = 70196.
    Case const cases[] = {
        {0x40001234, 0x8000C4F0, TAG64_HorizBedPos, 0xF01234, 15733300},
        {0x40001234, 0x8000C4F8, TAG64_HorizBedPos, 0xF81234, -519628},
        {0x4000FFFF, 0x8000BFFF, TAG64_LostEventTally, 16777215, 0},  // bits 8-9 ignored
        {0x7FFF1234, 0xFFFF8001, TAG64_ElapsedTime, 70196, 0},        // bits 16-29 / 16-30 ignored
        {0x40000000, 0x8000A000, TAG64_Unrecognised, 0, 0},           // 101 is no code by itself
        {0x40000000, 0x8000C000, TAG64_Unrecognised, 0, 0},
        {0x40000000, 0x8000E000, TAG64_Unrecognised, 0, 0},
        {0x40000000, 0x80000000, TAG64_Unrecognised, 0, 0},  // bit 15 clear
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ew1 << ' ' << c.ew2);
        Packet64 const p{c.ew1, c.ew2};
        ASSERT_EQ(classify_tag(p), c.kind);
        // Only the decoder that belongs to the kind is called; an unrecognised tag has no payload
        // to compare, so its value column goes unused.
        switch (c.kind) {
        case TAG64_ElapsedTime: EXPECT_EQ(decode_elapsed_time(p), c.value); break;
        case TAG64_HorizBedPos: EXPECT_EQ(decode_horiz_bed_pos(p), (HorizBedPos{c.value, c.hbp_se})); break;
        case TAG64_LostEventTally: EXPECT_EQ(decode_lost_event_tally(p), c.value); break;
        case TAG64_Unrecognised: break;
        }
    }
}

TEST(tag, no_ew2_low_half_matches_two_codes)
{
    for (std::uint32_t low = 0; low < 0x10000; ++low) {
        auto const m = reference::match_tag_codes(low);
        // With at most one match, the kind that match_tag_codes reports cannot depend on the order
        // of its table.
        ASSERT_LE(m.matches, 1) << std::hex << low;
        // Only ew2 bits 8-15 decide; every other bit may hold anything.
        ASSERT_EQ(classify_tag({0x40000000, 0x80000000u | low}), m.kind) << std::hex << low;
        // Every bit outside the low half is the opposite of the line before. These words are
        // neither a tag nor in sync, and the kind must still be the same, so callers have to check
        // both before they rely on it.
        ASSERT_EQ(classify_tag({0xBFFFFFFF, 0x7FFF0000u | low}), m.kind) << std::hex << low;
    }
}

// The block functions, which look at packets a group at a time, against the
// packets taken one by one: every length up to a few groups, from every
// start within a group, on runs of events with tags rare, dense, or none,
// and with a tag's prompt bit set (which must not count as an event's).
TEST(block, counts_and_finds_as_the_packets_one_by_one_say)
{
    // A failed ASSERT returns from the test at once, so the call that undoes the kernel choice
    // sits in a destructor, where later tests are covered on every way out.
    struct KernelGuard {
        ~KernelGuard() { use_block_kernel(nullptr); }
    } const guard;
    ASSERT_FALSE(use_block_kernel("no such kernel"));
    for (char const* kernel : block_kernels()) {
        SCOPED_TRACE(kernel);
        ASSERT_TRUE(use_block_kernel(kernel));
        EXPECT_STREQ(block_kernel(), kernel);
        // Seeded anew for each kernel, so all of them are given the same packets.
        std::mt19937 g(7);
        // About one packet in this many is a tag; 0 means none, and the test below checks for it
        // before taking the remainder.
        for (unsigned density : {0u, 3u, 40u, 200u}) {
            std::vector<Packet64> v(200);
            for (Packet64& p : v) {
                std::uint32_t const r = static_cast<std::uint32_t>(g());
                bool const tag = density != 0 && r % density == 0;
                // The mask lets the random ew2 bit 30 through, the bit that would be prompt in an
                // event, so a kernel that counts it without looking at the tag bit is caught.
                p = tag ? Packet64{0x40000000u | (r >> 8 & 0xFFFFu), 0x80000000u | (r & 0x4000E5FFu)}
                        : encode_event({r & 63, 1, 2, 3, 4, 5, 6, 7, r >> 31});
            }
            // Lengths run one by one up to 8, then the step grows with n: 10, 12, 14, 16, 19 and
            // so on to the end of the vector.
            for (std::size_t from = 0; from < 40; ++from)
                for (std::size_t n = 0; from + n <= v.size(); n += 1 + n / 8) {
                    std::span<Packet64 const> const s(v.data() + from, n);
                    std::uint64_t tags = 0, prompts = 0;
                    // first_bad stays n because every packet made above is in sync, and the length
                    // is what find_out_of_sync returns when it finds nothing.
                    std::size_t prompt = 0, first_bad = n;
                    KindCounts want{n, 0, 0, 0, 0, 0};
                    for (std::size_t i = 0; i < n; ++i) {
                        Packet64 const p = s[i];
                        if (!is_tag(p)) {
                            ++want.events;
                            prompt += decode_event(p).prompt;
                            // A mask has one bit for each of the first 64 packets. The test on i
                            // also keeps the shift below 64, past which it would be undefined.
                            if (i < 64 && decode_event(p).prompt != 0) prompts |= std::uint64_t{1} << i;
                            continue;
                        }
                        if (i < 64) tags |= std::uint64_t{1} << i;
                        switch (classify_tag(p)) {
                        case TAG64_ElapsedTime: ++want.elapsed_time; break;
                        case TAG64_HorizBedPos: ++want.horiz_bed_pos; break;
                        case TAG64_LostEventTally: ++want.lost_event_tally; break;
                        case TAG64_Unrecognised: ++want.unrecognised; break;
                        }
                    }
                    SCOPED_TRACE(testing::Message() << "density " << density << ", from " << from << ", n " << n);
                    ASSERT_EQ(tag_mask(s), tags);
                    ASSERT_EQ(prompt_mask(s), prompts);
                    ASSERT_EQ(count_prompt(s), prompt);
                    ASSERT_EQ(count_kinds(s), want);
                    // The masks kept by the way, each as tag_mask gives it.
                    std::vector<std::uint64_t> kept((n + 63) / 64, ~std::uint64_t{0});
                    TimeState time;
                    MsBounds ms;
                    ASSERT_EQ(count_kinds(s, time, ms, kept), want);
                    // Word i covers the 64 packets from 64 * i, so 65 packets need two words and
                    // the second can have only bit 0 set. As kept started as all ones, a word
                    // never written, or written without clearing its unused high bits, shows up
                    // here.
                    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], tag_mask(s.subspan(64 * i)));
                    ASSERT_EQ(find_out_of_sync(s), first_bad);
                }
            // A packet out of sync at each place of a group and past it.
            for (std::size_t bad = 0; bad < 70; ++bad) {
                // A new copy each time, so that exactly one packet is out of sync and good packets
                // follow it even at place 69.
                std::vector<Packet64> w(v.begin(), v.begin() + 100);
                // Even places break ew1 and odd ones ew2, so a search that looked at only one of
                // the two sync bits would miss half of them.
                if (bad % 2 == 0)
                    w[bad].ew1 |= 0x80000000u;
                else
                    w[bad].ew2 &= 0x7FFFFFFFu;
                ASSERT_EQ(find_out_of_sync(w), bad);
            }
        }
    }
}
