#include <pkt64/columns.h>

#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pkt64 {
namespace {

// Packets are split by kind a chunk at a time: the event packets of a chunk
// are gathered into a small array, then decoded field by field in one loop
// with no branch, which the compiler turns into vector code.
constexpr std::size_t chunk = 1024;

// The columns never overlap one another or the packets; saying so lets the
// compiler vectorise without testing it at run time.
#if defined(__GNUC__) || defined(_MSC_VER)
#define PKT64_RESTRICT __restrict
#else
#define PKT64_RESTRICT
#endif

// The event packets of a chunk as 16-bit halves of their words, four to a
// packet: bits 0-15 of ew1, bits 16-31 of ew1, then those of ew2. The field
// loop works on them 8 lanes to a 16-byte vector; each packet is stored with
// one 8-byte move, since stores, not arithmetic, bound the split by kind.
struct Halves {
    std::uint16_t h[4 * chunk];
};

void gather(Halves& e, std::size_t at, Packet64 p)
{
    std::uint64_t v;
    if constexpr (std::endian::native == std::endian::little)
        v = p.ew1 | std::uint64_t{p.ew2} << 32;
    else
        v = std::uint64_t{p.ew1 & 0xFFFFu} << 48 | std::uint64_t{p.ew1 >> 16} << 32 | (p.ew2 & 0xFFFFu) << 16 |
            p.ew2 >> 16;
    std::memcpy(&e.h[4 * at], &v, sizeof v);
}

// The field loop is also built for AVX2, twice as wide, and the wider copy
// chosen at run time where the processor has it (GCC's function clones,
// which need the C library's indirect functions: glibc on x86-64).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__)
#define PKT64_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define PKT64_VECTOR_CLONES
#endif

// The field loop, over the first `n` events of `e`.
PKT64_VECTOR_CLONES void decode_events(Halves const& PKT64_RESTRICT e, std::size_t n, std::uint8_t* PKT64_RESTRICT ax,
                                       std::uint8_t* PKT64_RESTRICT bx, std::uint8_t* PKT64_RESTRICT xe,
                                       std::uint8_t* PKT64_RESTRICT ay, std::uint8_t* PKT64_RESTRICT by,
                                       std::uint8_t* PKT64_RESTRICT ae, std::uint8_t* PKT64_RESTRICT be,
                                       std::int16_t* PKT64_RESTRICT tof, std::uint8_t* PKT64_RESTRICT prompt)
{
    for (std::size_t i = 0; i < n; ++i) {
        auto const f = bits::event_pieces<std::uint16_t>([&](int w, unsigned lo, unsigned width, unsigned to) {
            unsigned const v = static_cast<unsigned>(e.h[4 * i + 2 * static_cast<unsigned>(w) + lo / 16]) >> (lo % 16);
            return static_cast<std::uint16_t>((v & ((1u << width) - 1u)) << to);
        });
        // Each field lies inside its range, so the narrow types hold it whole.
        ax[i] = static_cast<std::uint8_t>(f.ax);
        bx[i] = static_cast<std::uint8_t>(f.bx);
        xe[i] = static_cast<std::uint8_t>(f.xe);
        ay[i] = static_cast<std::uint8_t>(f.ay);
        by[i] = static_cast<std::uint8_t>(f.by);
        ae[i] = static_cast<std::uint8_t>(f.ae);
        be[i] = static_cast<std::uint8_t>(f.be);
        tof[i] = static_cast<std::int16_t>(bits::sign_extend(f.tof9, 9));
        prompt[i] = static_cast<std::uint8_t>(f.prompt);
    }
}

void decode_tag(Packet64 p, std::uint64_t cnt, TagColumns const& tags, ColumnCounts& c)
{
    switch (classify_tag(p)) {
    case TAG64_ElapsedTime:
        tags.elapsed_time_pkt_cnt[c.elapsed_time] = cnt;
        tags.ms[c.elapsed_time++] = decode_elapsed_time(p);
        break;
    case TAG64_HorizBedPos: {
        HorizBedPos const v = decode_horiz_bed_pos(p);
        tags.horiz_bed_pos_pkt_cnt[c.horiz_bed_pos] = cnt;
        tags.hbp[c.horiz_bed_pos] = v.hbp;
        tags.hbp_se[c.horiz_bed_pos++] = v.hbp_se;
        break;
    }
    case TAG64_LostEventTally:
        tags.lost_event_tally_pkt_cnt[c.lost_event_tally] = cnt;
        tags.lost[c.lost_event_tally++] = decode_lost_event_tally(p);
        break;
    case TAG64_Unrecognised: ++c.unrecognised; break;
    }
}

}  // namespace

ColumnCounts decode_columns(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                            TagColumns const& tags)
{
    ColumnCounts c{};
    Halves events;  // left uninitialised: only gathered events are read
    for (std::size_t base = 0; base < packets.size(); base += chunk) {
        std::size_t const m = std::min(chunk, packets.size() - base);
        Packet64 const* const in = packets.data() + base;
        std::uint64_t* const cnt_out = ev.pkt_cnt + c.events;
        std::uint64_t const cnt0 = first_pkt_cnt + base;
        std::size_t ne = 0;
        for (std::size_t i = 0; i < m; ++i) {
            Packet64 const p = in[i];
            std::uint64_t const cnt = cnt0 + i;
            // Stored whatever the kind, kept only for an event: no branch on
            // the kind in the common case. The slot stays inside the arrays,
            // which hold as many elements as there are packets.
            gather(events, ne, p);
            cnt_out[ne] = cnt;
            bool const tag = is_tag(p);
            ne += tag ? 0 : 1;
            if (tag) decode_tag(p, cnt, tags, c);
        }
        std::size_t const at = c.events;
        decode_events(events, ne, ev.ax + at, ev.bx + at, ev.xe + at, ev.ay + at, ev.by + at, ev.ae + at, ev.be + at,
                      ev.tof + at, ev.prompt + at);
        c.events += ne;
    }
    return c;
}

}  // namespace pkt64
