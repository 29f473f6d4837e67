#include <pkt64/packets.h>

#include "bits.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The masks of a group's bits are made with SSE2 where the target has it
// (every x86-64), else one packet at a time; with AVX2 too where the
// processor has it, chosen at run time (GCC and Clang on x86-64, which
// build a function for a set they are not built for). All give the same
// bits.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define PKT64_SSE2 1
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PKT64_AVX2 1
#include <immintrin.h>
#endif

namespace pkt64 {

namespace {

// A tag's kind, as flags, so that the loops below count each kind in a
// register of its own rather than through an array indexed by the kind.
struct Kinds {
    bool elapsed_time, horiz_bed_pos, lost_event_tally;
};

Kinds kinds_of(Packet64 tag)
{
    return {(tag.ew2 & bits::elapsed_time_mask) == bits::elapsed_time_code,
            (tag.ew2 & bits::horiz_bed_pos_mask) == bits::horiz_bed_pos_code,
            (tag.ew2 & bits::lost_event_tally_mask) == bits::lost_event_tally_code};
}

// Packets are looked at a group of 32 at a time, through a mask of one bit
// of each: nearly every packet is an event, and the tags of a group are
// found from the mask of its tag bits, with no work for its events.
constexpr std::size_t kind_group = 32;

#if defined(PKT64_SSE2)
// Bit 30 of one word of each of a group's 32 packets, bit j for packet j:
// ew1's (W = 0: the tag bit) or ew2's (W = 1: an event's prompt).
template <int W>
std::uint32_t group_bits(Packet64 const* p)
{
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
#endif

// The tags of each kind, kept in registers while a span is counted: every
// other packet of it is an event.
struct Tallies {
    std::size_t tags = 0, et = 0, hb = 0, lt = 0;

    void add(Kinds k)
    {
        ++tags;
        et += k.elapsed_time;
        hb += k.horiz_bed_pos;
        lt += k.lost_event_tally;
    }
    KindCounts counts(std::size_t n) const { return {n, n - tags, et, hb, lt, tags - et - hb - lt}; }
};

// The block kernels: the tags among the first n <= 64 packets at p as a
// mask, the events with prompt set among n packets, and the first packet
// out of sync among n.
struct BlockKernel {
    char const* name;
    std::uint64_t (*tags)(Packet64 const* p, std::size_t n);
    std::uint64_t (*prompts)(Packet64 const* p, std::size_t n);  // events with prompt set, n <= 64
    std::size_t (*prompt)(Packet64 const* p, std::size_t n);
    std::size_t (*out_of_sync)(Packet64 const* p, std::size_t n);
};

std::uint64_t tags_portable(Packet64 const* p, std::size_t n)
{
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{is_tag(p[i])} << i;
    return m;
}

std::uint64_t prompts_portable(Packet64 const* p, std::size_t n)
{
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{!is_tag(p[i]) && (p[i].ew2 >> 30 & 1u) != 0} << i;
    return m;
}

std::size_t prompt_portable(Packet64 const* p, std::size_t n)
{
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += !is_tag(p[i]) && (p[i].ew2 >> 30 & 1u) != 0;
    return c;
}

std::size_t out_of_sync_portable(Packet64 const* p, std::size_t n)
{
    // Whole groups are tested at once, without a branch per packet; only a
    // group that holds a bad packet is searched one packet at a time.
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) {
        std::uint32_t bad = 0;  // bit 31 set when some ew1 has it set or some ew2 has it clear
        for (std::size_t j = 0; j < kind_group; ++j) bad |= p[i + j].ew1 | ~p[i + j].ew2;
        if ((bad & 0x80000000u) != 0) break;
    }
    for (; i < n; ++i)
        if (!is_in_sync(p[i])) break;
    return i;
}

#if defined(PKT64_SSE2)
std::uint64_t tags_sse2(Packet64 const* p, std::size_t n)
{
    std::uint64_t m = 0;
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) m |= std::uint64_t{group_bits<0>(p + i)} << i;
    return i < n ? m | tags_portable(p + i, n - i) << i : m;
}

std::uint64_t prompts_sse2(Packet64 const* p, std::size_t n)
{
    std::uint64_t m = 0;
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) m |= std::uint64_t{group_bits<1>(p + i) & ~group_bits<0>(p + i)} << i;
    return i < n ? m | prompts_portable(p + i, n - i) << i : m;
}

std::size_t prompt_sse2(Packet64 const* p, std::size_t n)
{
    std::size_t c = 0, i = 0;
    for (; i + kind_group <= n; i += kind_group) c += ones(group_bits<1>(p + i) & ~group_bits<0>(p + i));
    return c + prompt_portable(p + i, n - i);
}

std::size_t out_of_sync_sse2(Packet64 const* p, std::size_t n)
{
    // Two packets a vector: ew2's sync bit flipped, so that a sign set in
    // any word is a packet out of sync.
    __m128i const flip = _mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0);
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) {
        __m128i bad = _mm_setzero_si128();
        for (std::size_t j = 0; j < kind_group; j += 2)
            bad = _mm_or_si128(bad, _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<__m128i const*>(p + i + j)), flip));
        if (_mm_movemask_ps(_mm_castsi128_ps(bad)) != 0) break;
    }
    return i + out_of_sync_portable(p + i, n - i);
}
#endif

#if defined(PKT64_AVX2)
#define PKT64_AVX2_FN __attribute__((target("avx2,popcnt")))

// Bit 30 of the words W of 32 packets, in packet order: eight packets a
// round, their words W taken together by a shuffle (which works within each
// half of the vector) and put back in order by a permute, bit 30 moved to
// the sign, then one movemask.
template <int W>
PKT64_AVX2_FN std::uint32_t group_bits_avx2(Packet64 const* p)
{
    constexpr int pick = W == 0 ? _MM_SHUFFLE(2, 0, 2, 0) : _MM_SHUFFLE(3, 1, 3, 1);
    std::uint32_t m = 0;
    for (std::size_t k = 0; k < kind_group / 8; ++k) {
        __m256 const a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + 8 * k)));
        __m256 const b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + 8 * k + 4)));
        __m256i const w =
            _mm256_permute4x64_epi64(_mm256_castps_si256(_mm256_shuffle_ps(a, b, pick)), _MM_SHUFFLE(3, 1, 2, 0));
        m |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(w, 1)))) << (8 * k);
    }
    return m;
}

PKT64_AVX2_FN std::uint64_t tags_avx2(Packet64 const* p, std::size_t n)
{
    std::uint64_t m = 0;
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) m |= std::uint64_t{group_bits_avx2<0>(p + i)} << i;
    return i < n ? m | tags_portable(p + i, n - i) << i : m;
}

PKT64_AVX2_FN std::uint64_t prompts_avx2(Packet64 const* p, std::size_t n)
{
    std::uint64_t m = 0;
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group)
        m |= std::uint64_t{group_bits_avx2<1>(p + i) & ~group_bits_avx2<0>(p + i)} << i;
    return i < n ? m | prompts_portable(p + i, n - i) << i : m;
}

PKT64_AVX2_FN std::size_t prompt_avx2(Packet64 const* p, std::size_t n)
{
    // Four packets a vector: the signs of their words shifted left by one
    // are ew1's bit 30 (the tag bit) in even places and ew2's (prompt) in
    // odd ones; an event with prompt set is an odd bit whose even one is
    // clear.
    std::size_t c = 0, i = 0;
    for (; i + 16 <= n; i += 16) {
        std::uint32_t m = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            __m256i const v = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + i + 4 * k));
            m |= static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(v, 1))))
                 << (8 * k);
        }
        c += static_cast<std::size_t>(__builtin_popcount(m >> 1 & ~m & 0x55555555u));
    }
    return c + prompt_portable(p + i, n - i);
}

PKT64_AVX2_FN std::size_t out_of_sync_avx2(Packet64 const* p, std::size_t n)
{
    __m256i const flip = _mm256_set_epi32(INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0, INT32_MIN, 0);
    std::size_t i = 0;
    for (; i + kind_group <= n; i += kind_group) {
        __m256i bad = _mm256_setzero_si256();
        for (std::size_t j = 0; j < kind_group; j += 4)
            bad = _mm256_or_si256(
                bad, _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(p + i + j)), flip));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(bad)) != 0) break;
    }
    return i + out_of_sync_portable(p + i, n - i);
}
#endif

// Every kernel the processor can run, the portable one first, the best last.
struct BlockKernels {
    BlockKernel all[3];
    char const* names[3];
    std::size_t n = 0;
};

BlockKernels const& block_kernel_set()
{
    static BlockKernels const k = [] {
        BlockKernels r{};
        auto add = [&](BlockKernel const& b) {
            r.all[r.n] = b;
            r.names[r.n++] = b.name;
        };
        add({"portable", tags_portable, prompts_portable, prompt_portable, out_of_sync_portable});
#if defined(PKT64_SSE2)
        add({"sse2", tags_sse2, prompts_sse2, prompt_sse2, out_of_sync_sse2});
#endif
#if defined(PKT64_AVX2)
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
            add({"avx2", tags_avx2, prompts_avx2, prompt_avx2, out_of_sync_avx2});
#endif
        return r;
    }();
    return k;
}

// The kernel in use: the best unless a test chose another.
std::atomic<BlockKernel const*> chosen{nullptr};

BlockKernel const& kernel()
{
    BlockKernel const* k = chosen.load(std::memory_order_relaxed);
    if (k == nullptr) {
        BlockKernels const& all = block_kernel_set();
        k = &all.all[all.n - 1];
    }
    return *k;
}

// Calls use(i) for each tag packet i of the n at p, in order.
template <typename Use>
void for_each_tag(Packet64 const* p, std::size_t n, std::span<std::uint64_t> keep, Use use)
{
    BlockKernel const& k = kernel();
    for (std::size_t base = 0; base < n; base += 64) {
        std::uint64_t t = k.tags(p + base, std::min<std::size_t>(64, n - base));
        if (!keep.empty()) keep[base / 64] = t;
        for (; t != 0; t &= t - 1) use(base + static_cast<std::size_t>(std::countr_zero(t)));
    }
}

}  // namespace

std::span<char const* const> block_kernels()
{
    BlockKernels const& k = block_kernel_set();
    return {k.names, k.n};
}

char const* block_kernel() { return kernel().name; }

bool use_block_kernel(char const* name)
{
    if (name == nullptr) {
        chosen = nullptr;
        return true;
    }
    BlockKernels const& k = block_kernel_set();
    for (std::size_t i = 0; i < k.n; ++i)
        if (std::strcmp(k.all[i].name, name) == 0) {
            chosen = &k.all[i];
            return true;
        }
    return false;
}

std::size_t find_out_of_sync(std::span<Packet64 const> packets)
{
    return kernel().out_of_sync(packets.data(), packets.size());
}

KindCounts count_kinds(std::span<Packet64 const> packets)
{
    Tallies t;
    for_each_tag(packets.data(), packets.size(), {}, [&](std::size_t i) { t.add(kinds_of(packets[i])); });
    return t.counts(packets.size());
}

KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds)
{
    return count_kinds(packets, time, bounds, {});
}

KindCounts count_kinds(std::span<Packet64 const> packets, TimeState& time, MsBounds& bounds,
                       std::span<std::uint64_t> tags)
{
    Tallies t;
    std::int32_t least = bounds.least, greatest = bounds.greatest;
    std::size_t last_et = SIZE_MAX, last_hb = SIZE_MAX;
    for_each_tag(packets.data(), packets.size(), tags, [&](std::size_t i) {
        Packet64 const p = packets[i];
        Kinds const k = kinds_of(p);
        t.add(k);
        if (k.elapsed_time) {
            auto const ms = static_cast<std::int32_t>(bits::elapsed_time_ms(p));
            least = std::min(least, ms);
            greatest = std::max(greatest, ms);
            last_et = i;
        }
        if (k.horiz_bed_pos) last_hb = i;
    });
    bounds = {least, greatest};
    if (last_et != SIZE_MAX) time.ms = static_cast<std::int32_t>(bits::elapsed_time_ms(packets[last_et]));
    if (last_hb != SIZE_MAX) time.hbp_se = decode_horiz_bed_pos(packets[last_hb]).hbp_se;
    return t.counts(packets.size());
}

std::uint64_t tag_mask(std::span<Packet64 const> packets)
{
    return kernel().tags(packets.data(), std::min<std::size_t>(packets.size(), 64));
}

std::uint64_t prompt_mask(std::span<Packet64 const> packets)
{
    return kernel().prompts(packets.data(), std::min<std::size_t>(packets.size(), 64));
}

std::size_t count_prompt(std::span<Packet64 const> packets) { return kernel().prompt(packets.data(), packets.size()); }

}  // namespace pkt64
