#include <pkt64/packets.h>

#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

// The masks of a group's bits are made with SSE2 where the target has it
// (every x86-64), else one packet at a time; both give the same bits.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define PKT64_SSE2 1
#include <emmintrin.h>
#endif

namespace pkt64 {

std::size_t find_out_of_sync(std::span<Packet64 const> packets)
{
    // Whole groups are tested at once, without a branch per packet; only a
    // group that holds a bad packet is searched one packet at a time.
    constexpr std::size_t group = 32;
    Packet64 const* p = packets.data();
    std::size_t const n = packets.size();
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
#if defined(PKT64_SSE2)
        // Two packets a vector: ew2's sync bit flipped, so that a sign set
        // in any word is a packet out of sync.
        __m128i const flip = _mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0);
        __m128i bad = _mm_setzero_si128();
        for (std::size_t j = 0; j < group; j += 2)
            bad = _mm_or_si128(bad, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i + j)), flip));
        if (_mm_movemask_ps(_mm_castsi128_ps(bad)) != 0) break;
#else
        std::uint32_t bad = 0;  // bit 31 set when some ew1 has it set or some ew2 has it clear
        for (std::size_t j = 0; j < group; ++j) bad |= p[i + j].ew1 | ~p[i + j].ew2;
        if ((bad & 0x80000000u) != 0) break;
#endif
    }
    for (; i < n; ++i)
        if (!is_in_sync(p[i])) break;
    return i;
}

namespace {

// A packet's kind, as flags, so that the loops below count each kind in a
// register of its own rather than through an array indexed by the kind.
struct Kinds {
    bool event, elapsed_time, horiz_bed_pos, lost_event_tally;
};

Kinds kinds_of(Packet64 p)
{
    bool const tag = is_tag(p);
    return {!tag, tag && (p.ew2 & bits::elapsed_time_mask) == bits::elapsed_time_code,
            tag && (p.ew2 & bits::horiz_bed_pos_mask) == bits::horiz_bed_pos_code,
            tag && (p.ew2 & bits::lost_event_tally_mask) == bits::lost_event_tally_code};
}

// Packets are looked at a group of 32 at a time, through a mask of one bit
// of each: nearly every packet is an event, and the tags of a group are
// found from the mask of its tag bits, with no work for its events.
constexpr std::size_t kind_group = 32;

// Bit 30 of one word of each of a group's 32 packets, bit j for packet j:
// ew1's (W = 0: the tag bit) or ew2's (W = 1: an event's prompt).
template <int W>
std::uint32_t group_bits(Packet64 const* p)
{
#if defined(PKT64_SSE2)
    // Sixteen packets to a round: the words W of four packets taken into one
    // vector by a shuffle, shifted left by one to put bit 30 in the sign;
    // two signed narrowings keep the signs of sixteen words in one vector
    // of bytes, and one movemask takes them.
    constexpr int pick = W == 0 ? _MM_SHUFFLE(2, 0, 2, 0) : _MM_SHUFFLE(3, 1, 3, 1);
    std::uint32_t m = 0;
    for (std::size_t k = 0; k < kind_group / 16; ++k) {
        __m128i w[4];
        for (std::size_t i = 0; i < 4; ++i) {
            Packet64 const* const q = p + 16 * k + 4 * i;
            __m128 const a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(q)));
            __m128 const b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<__m128i const*>(q + 2)));
            w[i] = _mm_slli_epi32(_mm_castps_si128(_mm_shuffle_ps(a, b, pick)), 1);
        }
        __m128i const s = _mm_packs_epi16(_mm_packs_epi32(w[0], w[1]), _mm_packs_epi32(w[2], w[3]));
        m |= std::uint32_t{static_cast<std::uint16_t>(_mm_movemask_epi8(s))} << (16 * k);
    }
    return m;
#else
    std::uint32_t m = 0;
    for (std::size_t j = 0; j < kind_group; ++j) m |= ((W == 0 ? p[j].ew1 : p[j].ew2) >> 30 & 1u) << j;
    return m;
#endif
}

// The set bits of x, without the processor's instruction for it, which the
// baseline x86-64 lacks.
unsigned ones(std::uint32_t x)
{
    x -= x >> 1 & 0x55555555u;
    x = (x & 0x33333333u) + (x >> 2 & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}

// The counts of each kind, kept in registers while a span is counted.
struct Tallies {
    std::size_t ev = 0, et = 0, hb = 0, lt = 0;

    void add(Packet64 p)
    {
        Kinds const k = kinds_of(p);
        ev += k.event;
        et += k.elapsed_time;
        hb += k.horiz_bed_pos;
        lt += k.lost_event_tally;
    }
    KindCounts counts(std::size_t n) const { return {n, ev, et, hb, lt, n - ev - et - hb - lt}; }
};

// Calls use(i) for each tag packet i of the n at p, in order.
template <typename Use>
void for_each_tag(Packet64 const* p, std::size_t n, Use use)
{
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) {
        for (std::uint32_t t = group_bits<0>(p + i); t != 0; t &= t - 1)
            use(i + static_cast<std::size_t>(std::countr_zero(t)));
    }
    for (; i < n; ++i)
        if (is_tag(p[i])) use(i);
}

}  // namespace

KindCounts count_kinds(std::span<Packet64 const> packets)
{
    Tallies t;
    std::size_t tags = 0;
    for_each_tag(packets.data(), packets.size(), [&](std::size_t i) {
        t.add(packets[i]);
        ++tags;
    });
    t.ev = packets.size() - tags;
    return t.counts(packets.size());
}

KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds)
{
    Tallies t;
    std::size_t tags = 0;
    std::int32_t least = bounds.least, greatest = bounds.greatest;
    std::size_t last_et = SIZE_MAX, last_hb = SIZE_MAX;
    for_each_tag(packets.data(), packets.size(), [&](std::size_t i) {
        Packet64 const p = packets[i];
        Kinds const k = kinds_of(p);
        t.add(p);
        ++tags;
        if (k.elapsed_time) {
            auto const ms = static_cast<std::int32_t>(bits::elapsed_time_ms(p));
            least = std::min(least, ms);
            greatest = std::max(greatest, ms);
            last_et = i;
        }
        if (k.horiz_bed_pos) last_hb = i;
    });
    t.ev = packets.size() - tags;
    bounds = {least, greatest};
    if (last_et != SIZE_MAX) time.ms = static_cast<std::int32_t>(bits::elapsed_time_ms(packets[last_et]));
    if (last_hb != SIZE_MAX) time.hbp_se = decode_horiz_bed_pos(packets[last_hb]).hbp_se;
    return t.counts(packets.size());
}

std::uint64_t tag_mask(std::span<Packet64 const> packets)
{
    Packet64 const* p = packets.data();
    std::size_t const n = std::min<std::size_t>(packets.size(), 64);
    std::uint64_t m = 0;
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) m |= std::uint64_t{group_bits<0>(p + i)} << i;
    for (; i < n; ++i) m |= std::uint64_t{is_tag(p[i])} << i;
    return m;
}

std::size_t count_prompt(std::span<Packet64 const> packets)
{
    Packet64 const* p = packets.data();
    std::size_t const n = packets.size();
    std::size_t c = 0, i = 0;
    for (; i + kind_group <= n; i += kind_group) {
        c += ones(group_bits<1>(p + i) & ~group_bits<0>(p + i));
    }
    for (; i < n; ++i) c += !is_tag(p[i]) && (p[i].ew2 >> 30 & 1u) != 0;
    return c;
}

}  // namespace pkt64
