#include <pkt64/columns.h>

#include "bits.h"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// The elements a group of columns has room for: the least of its columns
// that are written (any number when none is).
template <typename... Spans>
std::size_t room(Spans const&... cols)
{
    std::size_t r = SIZE_MAX;
    ((r = cols.data() != nullptr ? std::min(r, cols.size()) : r), ...);
    return r;
}

template <typename T>
void put(std::span<T> col, std::size_t at, T v)
{
    if (col.data() != nullptr) col[at] = v;
}

struct Room {
    std::size_t events, elapsed_time, horiz_bed_pos, lost_event_tally;
};

// Decodes a tag into its columns; false, with nothing written, when they are
// full.
bool decode_tag(Packet64 p, std::uint64_t cnt, TagColumns const& tags, Room const& r, KindCounts& c, TimeState& time)
{
    switch (classify_tag(p)) {
    case TAG64_ElapsedTime: {
        if (c.elapsed_time == r.elapsed_time) return false;
        std::uint32_t const ms = decode_elapsed_time(p);
        put(tags.elapsed_time_pkt_cnt, c.elapsed_time, cnt);
        put(tags.ms, c.elapsed_time++, ms);
        time.ms = static_cast<std::int32_t>(ms);  // 29 bits
        break;
    }
    case TAG64_HorizBedPos: {
        if (c.horiz_bed_pos == r.horiz_bed_pos) return false;
        HorizBedPos const v = decode_horiz_bed_pos(p);
        put(tags.horiz_bed_pos_pkt_cnt, c.horiz_bed_pos, cnt);
        put(tags.hbp, c.horiz_bed_pos, v.hbp);
        put(tags.hbp_se, c.horiz_bed_pos++, v.hbp_se);
        time.hbp_se = v.hbp_se;
        break;
    }
    case TAG64_LostEventTally:
        if (c.lost_event_tally == r.lost_event_tally) return false;
        put(tags.lost_event_tally_pkt_cnt, c.lost_event_tally, cnt);
        put(tags.lost, c.lost_event_tally++, decode_lost_event_tally(p));
        break;
    case TAG64_Unrecognised: ++c.unrecognised; break;
    }
    return true;
}

// Where a chunk's values of one event field go: into the column, or, for a
// field that is skipped, into a scratch row that nobody reads.
template <typename T>
T* field_out(std::span<T> col, std::size_t at, T* scratch)
{
    return col.data() != nullptr ? col.data() + at : scratch;
}

}  // namespace

namespace {

template <typename T>
std::span<T> part(std::span<T> col, std::size_t at, std::size_t n)
{
    return col.data() != nullptr ? col.subspan(at, n) : col;
}

}  // namespace

EventColumns events_from(EventColumns const& ev, std::size_t at, std::size_t n)
{
    return {part(ev.pkt_cnt, at, n), part(ev.ax, at, n),     part(ev.bx, at, n), part(ev.xe, at, n),
            part(ev.ay, at, n),      part(ev.by, at, n),     part(ev.ae, at, n), part(ev.be, at, n),
            part(ev.tof, at, n),     part(ev.prompt, at, n), part(ev.ms, at, n), part(ev.hbp_se, at, n)};
}

TagColumns tags_from(TagColumns const& t, KindCounts const& at, KindCounts const& n)
{
    return {part(t.elapsed_time_pkt_cnt, at.elapsed_time, n.elapsed_time),
            part(t.ms, at.elapsed_time, n.elapsed_time),
            part(t.horiz_bed_pos_pkt_cnt, at.horiz_bed_pos, n.horiz_bed_pos),
            part(t.hbp, at.horiz_bed_pos, n.horiz_bed_pos),
            part(t.hbp_se, at.horiz_bed_pos, n.horiz_bed_pos),
            part(t.lost_event_tally_pkt_cnt, at.lost_event_tally, n.lost_event_tally),
            part(t.lost, at.lost_event_tally, n.lost_event_tally)};
}

KindCounts columns_room(EventColumns const& ev, TagColumns const& tags)
{
    return {UINT64_MAX,
            room(ev.pkt_cnt, ev.ax, ev.bx, ev.xe, ev.ay, ev.by, ev.ae, ev.be, ev.tof, ev.prompt, ev.ms, ev.hbp_se),
            room(tags.elapsed_time_pkt_cnt, tags.ms),
            room(tags.horiz_bed_pos_pkt_cnt, tags.hbp, tags.hbp_se),
            room(tags.lost_event_tally_pkt_cnt, tags.lost),
            SIZE_MAX};
}

KindCounts decode_columns(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                          TagColumns const& tags, TimeState* time)
{
    Room const r{room(ev.pkt_cnt, ev.ax, ev.bx, ev.xe, ev.ay, ev.by, ev.ae, ev.be, ev.tof, ev.prompt, ev.ms, ev.hbp_se),
                 room(tags.elapsed_time_pkt_cnt, tags.ms), room(tags.horiz_bed_pos_pkt_cnt, tags.hbp, tags.hbp_se),
                 room(tags.lost_event_tally_pkt_cnt, tags.lost)};
    bool const timed = ev.ms.data() != nullptr || ev.hbp_se.data() != nullptr;
    TimeState now = time != nullptr ? *time : TimeState{};
    KindCounts c{};
    // Left uninitialised: only what a chunk gathers is read.
    Halves events;
    std::uint64_t cnts[chunk];
    std::int32_t mss[chunk], hbps[chunk];
    // Rows for the fields that are skipped, one each, as the field loop
    // takes its outputs to be apart.
    std::uint8_t skip[8][chunk];
    std::int16_t skip_tof[chunk];
    std::size_t done = 0;
    bool full = false;
    while (done < packets.size() && !full) {
        // A chunk never holds more events than the columns have room for.
        std::size_t m = std::min({chunk, packets.size() - done, r.events - c.events});
        if (m == 0) {
            if (!is_tag(packets[done])) break;  // an event, and no room for it
            m = 1;
        }
        Packet64 const* const in = packets.data() + done;
        std::uint64_t const cnt0 = first_pkt_cnt + done;
        std::size_t ne = 0, i = 0;
        for (; i < m; ++i) {
            Packet64 const p = in[i];
            std::uint64_t const cnt = cnt0 + i;
            // Stored whatever the kind, kept only for an event: no branch on
            // the kind in the common case.
            gather(events, ne, p);
            cnts[ne] = cnt;
            if (timed) {
                mss[ne] = now.ms;
                hbps[ne] = now.hbp_se;
            }
            bool const tag = is_tag(p);
            ne += tag ? 0 : 1;
            if (tag && !decode_tag(p, cnt, tags, r, c, now)) {
                full = true;
                break;
            }
        }
        std::size_t const at = c.events;
        if (ev.pkt_cnt.data() != nullptr) std::copy_n(cnts, ne, ev.pkt_cnt.data() + at);
        if (ev.ms.data() != nullptr) std::copy_n(mss, ne, ev.ms.data() + at);
        if (ev.hbp_se.data() != nullptr) std::copy_n(hbps, ne, ev.hbp_se.data() + at);
        decode_events(events, ne, field_out(ev.ax, at, skip[0]), field_out(ev.bx, at, skip[1]),
                      field_out(ev.xe, at, skip[2]), field_out(ev.ay, at, skip[3]), field_out(ev.by, at, skip[4]),
                      field_out(ev.ae, at, skip[5]), field_out(ev.be, at, skip[6]), field_out(ev.tof, at, skip_tof),
                      field_out(ev.prompt, at, skip[7]));
        c.events += ne;
        done += i;
    }
    c.packets = done;
    if (time != nullptr) *time = now;
    return c;
}

}  // namespace pkt64
