#include <pkt64/columns.h>

#include "bits.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

// The vector kernels of the packed records: x86-64 with GCC or Clang, which
// have the processor's features at run time (__builtin_cpu_supports) and
// functions built for a set they are not built for (the target attribute).
// Anything else takes the portable code, which gives the same bytes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PKT64_X86_KERNELS 1
#include <immintrin.h>
#endif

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
// which need the C library's indirect functions: glibc on x86-64). Not
// under ThreadSanitizer, whose runtime is not yet up when the loader runs
// the clones' resolver.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__) &&                           \
    !defined(__SANITIZE_THREAD__)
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
template <typename T>
bool written(std::span<T> const& col)
{
    return col.data() != nullptr;
}
template <typename T>
bool written(Strided<T> const& col)
{
    return col.data != nullptr;
}
template <typename T>
std::size_t elements(std::span<T> const& col)
{
    return col.size();
}
template <typename T>
std::size_t elements(Strided<T> const& col)
{
    return col.size;
}

template <typename... Cols>
std::size_t room(Cols const&... cols)
{
    std::size_t r = SIZE_MAX;
    ((r = written(cols) ? std::min(r, elements(cols)) : r), ...);
    return r;
}

template <typename T>
void put(std::span<T> col, std::size_t at, T v)
{
    if (col.data() != nullptr) col[at] = v;
}

template <typename T>
unsigned char* at_element(Strided<T> const& col, std::size_t at)
{
    return static_cast<unsigned char*>(col.data) + at * col.stride;
}

template <typename T>
void put(Strided<T> const& col, std::size_t at, T v)
{
    if (col.data != nullptr) std::memcpy(at_element(col, at), &v, sizeof v);
}

struct Room {
    std::size_t events, elapsed_time, horiz_bed_pos, lost_event_tally;
};

// Decodes a tag into its columns; false, with nothing written, when they are
// full.
template <typename Tags>
bool decode_tag(Packet64 p, std::uint64_t cnt, Tags const& tags, Room const& r, KindCounts& c, TimeState& time)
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
template <typename T>
Strided<T> part(Strided<T> const& col, std::size_t at, std::size_t n)
{
    return col.data != nullptr ? Strided<T>{at_element(col, at), col.stride, n} : col;
}

// events_from, tags_from and columns_room of either kind of columns.
template <typename Ev>
Ev events_part(Ev const& ev, std::size_t at, std::size_t n)
{
    return {part(ev.pkt_cnt, at, n), part(ev.ax, at, n),     part(ev.bx, at, n), part(ev.xe, at, n),
            part(ev.ay, at, n),      part(ev.by, at, n),     part(ev.ae, at, n), part(ev.be, at, n),
            part(ev.tof, at, n),     part(ev.prompt, at, n), part(ev.ms, at, n), part(ev.hbp_se, at, n)};
}

template <typename Tags>
Tags tags_part(Tags const& t, KindCounts const& at, KindCounts const& n)
{
    return {part(t.elapsed_time_pkt_cnt, at.elapsed_time, n.elapsed_time),
            part(t.ms, at.elapsed_time, n.elapsed_time),
            part(t.horiz_bed_pos_pkt_cnt, at.horiz_bed_pos, n.horiz_bed_pos),
            part(t.hbp, at.horiz_bed_pos, n.horiz_bed_pos),
            part(t.hbp_se, at.horiz_bed_pos, n.horiz_bed_pos),
            part(t.lost_event_tally_pkt_cnt, at.lost_event_tally, n.lost_event_tally),
            part(t.lost, at.lost_event_tally, n.lost_event_tally)};
}

template <typename Ev, typename Tags>
KindCounts room_of(Ev const& ev, Tags const& tags)
{
    return {UINT64_MAX,
            room(ev.pkt_cnt, ev.ax, ev.bx, ev.xe, ev.ay, ev.by, ev.ae, ev.be, ev.tof, ev.prompt, ev.ms, ev.hbp_se),
            room(tags.elapsed_time_pkt_cnt, tags.ms),
            room(tags.horiz_bed_pos_pkt_cnt, tags.hbp, tags.hbp_se),
            room(tags.lost_event_tally_pkt_cnt, tags.lost),
            SIZE_MAX};
}

}  // namespace

EventColumns events_from(EventColumns const& ev, std::size_t at, std::size_t n) { return events_part(ev, at, n); }

StridedEventColumns events_from(StridedEventColumns const& ev, std::size_t at, std::size_t n)
{
    return events_part(ev, at, n);
}

TagColumns tags_from(TagColumns const& t, KindCounts const& at, KindCounts const& n) { return tags_part(t, at, n); }

StridedTagColumns tags_from(StridedTagColumns const& t, KindCounts const& at, KindCounts const& n)
{
    return tags_part(t, at, n);
}

KindCounts columns_room(EventColumns const& ev, TagColumns const& tags) { return room_of(ev, tags); }

KindCounts columns_room(StridedEventColumns const& ev, StridedTagColumns const& tags) { return room_of(ev, tags); }

namespace {

// A chunk's events as the split by kind leaves them: their halves, their
// pkt_cnt and the stream's time as of each. Left uninitialised: only what
// a chunk gathers is read.
struct Chunk {
    Halves events;
    std::uint64_t cnts[chunk];
    std::int32_t mss[chunk], hbps[chunk];
};

// The split by kind shared by both decoders: tags go to `tags` as they come,
// a chunk's events to `flush(chunk, n, at)`, n of them, the first to be
// element `at` of each event column.
template <typename Tags, typename Flush>
KindCounts split(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, Tags const& tags, Room const& r,
                 bool timed, TimeState* time, Flush flush)
{
    TimeState now = time != nullptr ? *time : TimeState{};
    KindCounts c{};
    Chunk ch;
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
            gather(ch.events, ne, p);
            ch.cnts[ne] = cnt;
            if (timed) {
                ch.mss[ne] = now.ms;
                ch.hbps[ne] = now.hbp_se;
            }
            bool const tag = is_tag(p);
            ne += tag ? 0 : 1;
            if (tag && !decode_tag(p, cnt, tags, r, c, now)) {
                full = true;
                break;
            }
        }
        flush(ch, ne, c.events);
        c.events += ne;
        done += i;
    }
    c.packets = done;
    if (time != nullptr) *time = now;
    return c;
}

// ---------------------------------------------------------------- packed records
//
// The bit map of the event packet as data, each field's pieces in a table
// made from bits::event_pieces at compile time, for the vector kernels,
// which move a piece of many events at once with constant shifts.
struct Piece {
    int w;
    unsigned lo, n, to;
};

struct FieldPieces {
    Piece p[5];
    std::size_t n;
};

constexpr FieldPieces operator|(FieldPieces a, FieldPieces const& b)
{
    for (std::size_t k = 0; k < b.n; ++k) a.p[a.n++] = b.p[k];
    return a;
}

// ax, bx, xe, ay, by, ae, be, tof (its 9-bit pattern), prompt.
struct EventMap {
    FieldPieces field[9];
};

constexpr EventMap make_event_map()
{
    auto const f = bits::event_pieces<FieldPieces>([](int w, unsigned lo, unsigned n, unsigned to) {
        FieldPieces r{};
        r.p[0] = {w, lo, n, to};
        r.n = 1;
        return r;
    });
    return {{f.ax, f.bx, f.xe, f.ay, f.by, f.ae, f.be, f.tof9, f.prompt}};
}

constexpr EventMap event_map = make_event_map();

// The packed record: pkt_cnt, then ax, bx, xe, ay, by, ae, be, tof, prompt.
constexpr std::size_t packed_size = 18;

// The packed record of an event whose fields are f.
void store_record(unsigned char* out, std::uint64_t cnt, EventFields const& f)
{
    std::int16_t const tof = static_cast<std::int16_t>(f.tof);
    unsigned char r[packed_size];
    std::memcpy(r, &cnt, 8);
    unsigned char const bytes[] = {static_cast<unsigned char>(f.ax), static_cast<unsigned char>(f.bx),
                                   static_cast<unsigned char>(f.xe), static_cast<unsigned char>(f.ay),
                                   static_cast<unsigned char>(f.by), static_cast<unsigned char>(f.ae),
                                   static_cast<unsigned char>(f.be)};
    std::memcpy(r + 8, bytes, sizeof bytes);
    std::memcpy(r + 15, &tof, 2);
    r[17] = static_cast<unsigned char>(f.prompt);
    std::memcpy(out, r, packed_size);
}

// The packed records of the first n events of `e`, one at a time: the
// portable way, beside the split by kind.
void records_of_chunk(Halves const& e, std::uint64_t const* cnts, std::size_t n, unsigned char* out, std::size_t stride)
{
    for (std::size_t i = 0; i < n; ++i) {
        auto const f = bits::event_pieces<std::uint16_t>([&](int w, unsigned lo, unsigned width, unsigned to) {
            unsigned const v = static_cast<unsigned>(e.h[4 * i + 2 * static_cast<unsigned>(w) + lo / 16]) >> (lo % 16);
            return static_cast<std::uint16_t>((v & ((1u << width) - 1u)) << to);
        });
        store_record(out + i * stride, cnts[i],
                     {f.ax, f.bx, f.xe, f.ay, f.by, f.ae, f.be, bits::sign_extend(f.tof9, 9), f.prompt});
    }
}

// A vector kernel makes the packed records of the first packets of a run,
// as many as suit it up to the first tag, and says how many; the caller
// takes the next packets one by one (see decode_packed).
using RecordKernel = std::size_t (*)(Packet64 const*, std::size_t, std::uint64_t, unsigned char*, std::size_t);

#ifdef PKT64_X86_KERNELS
// SSE2 belongs to every x86-64 processor: no target of its own.
namespace sse2 {
#define PKT64_KERNEL_FN [[gnu::always_inline]] inline
#define PKT64_KERNEL_TARGET
using V = __m128i;
constexpr std::size_t lanes = 1;
PKT64_KERNEL_FN V load_halves(std::uint16_t const* p) { return _mm_loadu_si128(reinterpret_cast<__m128i const*>(p)); }
template <int L>
PKT64_KERNEL_FN __m128i half(V v)
{
    return v;
}
PKT64_KERNEL_FN V zero() { return _mm_setzero_si128(); }
PKT64_KERNEL_FN V set1(short x) { return _mm_set1_epi16(x); }
PKT64_KERNEL_FN V or_(V a, V b) { return _mm_or_si128(a, b); }
PKT64_KERNEL_FN V and_(V a, V b) { return _mm_and_si128(a, b); }
PKT64_KERNEL_FN V xor_(V a, V b) { return _mm_xor_si128(a, b); }
PKT64_KERNEL_FN V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
PKT64_KERNEL_FN V srli(V a, unsigned n) { return _mm_srli_epi16(a, static_cast<int>(n)); }
PKT64_KERNEL_FN V slli(V a, unsigned n) { return _mm_slli_epi16(a, static_cast<int>(n)); }
PKT64_KERNEL_FN V unpacklo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
PKT64_KERNEL_FN V unpackhi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
PKT64_KERNEL_FN V unpacklo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
PKT64_KERNEL_FN V unpackhi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
PKT64_KERNEL_FN V unpacklo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
PKT64_KERNEL_FN V unpackhi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
PKT64_KERNEL_FN bool any_sign16(V a) { return (_mm_movemask_epi8(a) & 0xAAAA) != 0; }
#include "columns_kernel.h"
#undef PKT64_KERNEL_FN
#undef PKT64_KERNEL_TARGET
}  // namespace sse2

// AVX2: two lanes of 8 events, events i..i+7 in the low one and i+8..i+15
// in the high one, each worked as SSE2 works its one.
namespace avx2 {
#define PKT64_KERNEL_FN [[gnu::always_inline]] inline __attribute__((target("avx2")))
#define PKT64_KERNEL_TARGET __attribute__((target("avx2")))
using V = __m256i;
constexpr std::size_t lanes = 2;
PKT64_KERNEL_FN V load_halves(std::uint16_t const* p)
{
    __m128i const lo = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
    __m128i const hi = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p + 32));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
template <int L>
PKT64_KERNEL_FN __m128i half(V v)
{
    return _mm256_extracti128_si256(v, L);
}
PKT64_KERNEL_FN V zero() { return _mm256_setzero_si256(); }
PKT64_KERNEL_FN V set1(short x) { return _mm256_set1_epi16(x); }
PKT64_KERNEL_FN V or_(V a, V b) { return _mm256_or_si256(a, b); }
PKT64_KERNEL_FN V and_(V a, V b) { return _mm256_and_si256(a, b); }
PKT64_KERNEL_FN V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
PKT64_KERNEL_FN V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
PKT64_KERNEL_FN V srli(V a, unsigned n) { return _mm256_srli_epi16(a, static_cast<int>(n)); }
PKT64_KERNEL_FN V slli(V a, unsigned n) { return _mm256_slli_epi16(a, static_cast<int>(n)); }
PKT64_KERNEL_FN V unpacklo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
PKT64_KERNEL_FN V unpackhi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
PKT64_KERNEL_FN V unpacklo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
PKT64_KERNEL_FN V unpackhi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
PKT64_KERNEL_FN V unpacklo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
PKT64_KERNEL_FN V unpackhi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
PKT64_KERNEL_FN bool any_sign16(V a) { return (_mm256_movemask_epi8(a) & static_cast<int>(0xAAAAAAAAu)) != 0; }
#include "columns_kernel.h"
#undef PKT64_KERNEL_FN
#undef PKT64_KERNEL_TARGET
}  // namespace avx2
#endif

struct KernelEntry {
    char const* name;
    RecordKernel fn;
};

// Every kernel the processor can run, the portable one first, the best last.
struct Kernels {
    KernelEntry all[3];
    char const* names[3];
    std::size_t n = 0;
};

Kernels const& kernels()
{
    static Kernels const k = [] {
        Kernels r{};
        auto add = [&](char const* name, RecordKernel fn) {
            r.all[r.n] = {name, fn};
            r.names[r.n++] = name;
        };
        add("portable", nullptr);
#ifdef PKT64_X86_KERNELS
        add("sse2", sse2::records);
        if (__builtin_cpu_supports("avx2")) add("avx2", avx2::records);
#endif
        return r;
    }();
    return k;
}

// The kernel in use: the best unless a test chose another.
std::atomic<KernelEntry const*> chosen{nullptr};

KernelEntry const& kernel()
{
    KernelEntry const* k = chosen.load(std::memory_order_relaxed);
    if (k == nullptr) {
        Kernels const& all = kernels();
        k = &all.all[all.n - 1];
    }
    return *k;
}

// Whether the event columns are the packed records: pkt_cnt's stride at
// least the record's size and every field after it at its place, with the
// same stride and room.
bool packed(StridedEventColumns const& ev)
{
    auto const* const base = static_cast<unsigned char const*>(ev.pkt_cnt.data);
    std::size_t const stride = ev.pkt_cnt.stride, size = ev.pkt_cnt.size;
    if (base == nullptr || stride < packed_size) return false;
    bool ok = true;
    std::size_t offset = 8;
    for (Strided<std::uint8_t> const* c : {&ev.ax, &ev.bx, &ev.xe, &ev.ay, &ev.by, &ev.ae, &ev.be})
        ok = ok && c->data == base + offset++ && c->stride == stride && c->size == size;
    ok = ok && ev.tof.data == base + 15 && ev.tof.stride == stride && ev.tof.size == size;
    ok = ok && ev.prompt.data == base + 17 && ev.prompt.stride == stride && ev.prompt.size == size;
    return ok;
}

template <typename T>
void put_all(Strided<T> const& col, std::size_t at, T const* v, std::size_t n)
{
    if (col.data == nullptr) return;
    unsigned char* o = at_element(col, at);
    for (std::size_t i = 0; i < n; ++i, o += col.stride) std::memcpy(o, &v[i], sizeof(T));
}

// The first n events of a chunk into strided columns laid out any way: the
// field loop into rows that stay in the cache, then each field kept laid
// at its stride.
void strided_events(Chunk const& ch, std::size_t n, StridedEventColumns const& ev, std::size_t at)
{
    std::uint8_t b[8][chunk];
    std::int16_t tof[chunk];
    decode_events(ch.events, n, b[0], b[1], b[2], b[3], b[4], b[5], b[6], tof, b[7]);
    put_all(ev.pkt_cnt, at, ch.cnts, n);
    Strided<std::uint8_t> const* const bytes[] = {&ev.ax, &ev.bx, &ev.xe, &ev.ay, &ev.by, &ev.ae, &ev.be, &ev.prompt};
    for (std::size_t f = 0; f < 8; ++f) put_all(*bytes[f], at, b[f], n);
    put_all(ev.tof, at, tof, n);
}

template <typename T>
void put_same(Strided<T> const& col, std::size_t at, T v, std::size_t n)
{
    if (col.data == nullptr) return;
    unsigned char* o = at_element(col, at);
    for (std::size_t i = 0; i < n; ++i, o += col.stride) std::memcpy(o, &v, sizeof(T));
}

// How many packets the one-by-one path takes at most each time a vector
// kernel stops: up to the tag it met and that tag, within its group.
constexpr std::size_t one_by_one = 16;

// decode_strided into packed records through a vector kernel: runs of
// events straight from the packets, without the split by kind, and the
// packets about each tag one by one. The stream's time only changes at a
// tag, so a run's events all take the time as of its start.
KindCounts decode_packed(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, StridedEventColumns const& ev,
                         StridedTagColumns const& tags, Room const& r, bool timed, TimeState* time, RecordKernel fn)
{
    TimeState now = time != nullptr ? *time : TimeState{};
    KindCounts c{};
    unsigned char* const out = static_cast<unsigned char*>(ev.pkt_cnt.data);
    std::size_t const stride = ev.pkt_cnt.stride, n = packets.size();
    std::size_t i = 0;
    auto times = [&](std::size_t m) {
        if (!timed) return;
        put_same(ev.ms, c.events, now.ms, m);
        put_same(ev.hbp_se, c.events, now.hbp_se, m);
    };
    while (i < n) {
        std::size_t const m = fn(packets.data() + i, std::min(n - i, r.events - c.events), first_pkt_cnt + i,
                                 out + c.events * stride, stride);
        times(m);
        c.events += m;
        i += m;
        // Up to the tag that stopped the kernel, and past it.
        bool full = false;
        for (std::size_t const k = std::min(i + one_by_one, n); i < k;) {
            Packet64 const p = packets[i];
            if (is_tag(p)) {
                full = !decode_tag(p, first_pkt_cnt + i, tags, r, c, now);
                i += full ? 0 : 1;
                break;
            }
            if (c.events == r.events) {
                full = true;
                break;
            }
            store_record(out + c.events * stride, first_pkt_cnt + i, decode_event(p));
            times(1);
            ++c.events;
            ++i;
        }
        if (full) break;
    }
    c.packets = i;
    if (time != nullptr) *time = now;
    return c;
}

}  // namespace

KindCounts decode_columns(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                          TagColumns const& tags, TimeState* time)
{
    Room const r{room(ev.pkt_cnt, ev.ax, ev.bx, ev.xe, ev.ay, ev.by, ev.ae, ev.be, ev.tof, ev.prompt, ev.ms, ev.hbp_se),
                 room(tags.elapsed_time_pkt_cnt, tags.ms), room(tags.horiz_bed_pos_pkt_cnt, tags.hbp, tags.hbp_se),
                 room(tags.lost_event_tally_pkt_cnt, tags.lost)};
    bool const timed = ev.ms.data() != nullptr || ev.hbp_se.data() != nullptr;
    // Rows for the fields that are skipped, one each, as the field loop
    // takes its outputs to be apart.
    std::uint8_t skip[8][chunk];
    std::int16_t skip_tof[chunk];
    return split(packets, first_pkt_cnt, tags, r, timed, time, [&](Chunk const& ch, std::size_t ne, std::size_t at) {
        if (ev.pkt_cnt.data() != nullptr) std::copy_n(ch.cnts, ne, ev.pkt_cnt.data() + at);
        if (ev.ms.data() != nullptr) std::copy_n(ch.mss, ne, ev.ms.data() + at);
        if (ev.hbp_se.data() != nullptr) std::copy_n(ch.hbps, ne, ev.hbp_se.data() + at);
        decode_events(ch.events, ne, field_out(ev.ax, at, skip[0]), field_out(ev.bx, at, skip[1]),
                      field_out(ev.xe, at, skip[2]), field_out(ev.ay, at, skip[3]), field_out(ev.by, at, skip[4]),
                      field_out(ev.ae, at, skip[5]), field_out(ev.be, at, skip[6]), field_out(ev.tof, at, skip_tof),
                      field_out(ev.prompt, at, skip[7]));
    });
}

KindCounts decode_strided(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, StridedEventColumns const& ev,
                          StridedTagColumns const& tags, TimeState* time)
{
    Room const r{room(ev.pkt_cnt, ev.ax, ev.bx, ev.xe, ev.ay, ev.by, ev.ae, ev.be, ev.tof, ev.prompt, ev.ms, ev.hbp_se),
                 room(tags.elapsed_time_pkt_cnt, tags.ms), room(tags.horiz_bed_pos_pkt_cnt, tags.hbp, tags.hbp_se),
                 room(tags.lost_event_tally_pkt_cnt, tags.lost)};
    bool const timed = ev.ms.data != nullptr || ev.hbp_se.data != nullptr;
    bool const whole = packed(ev);
    RecordKernel const fn = kernel().fn;
    if (whole && fn != nullptr) return decode_packed(packets, first_pkt_cnt, ev, tags, r, timed, time, fn);
    return split(packets, first_pkt_cnt, tags, r, timed, time, [&](Chunk const& ch, std::size_t ne, std::size_t at) {
        if (whole) {
            records_of_chunk(ch.events, ch.cnts, ne, at_element(ev.pkt_cnt, at), ev.pkt_cnt.stride);
        } else {
            strided_events(ch, ne, ev, at);
        }
        put_all(ev.ms, at, ch.mss, ne);
        put_all(ev.hbp_se, at, ch.hbps, ne);
    });
}

std::span<char const* const> record_kernels()
{
    Kernels const& k = kernels();
    return {k.names, k.n};
}

char const* record_kernel() { return kernel().name; }

bool use_record_kernel(char const* name)
{
    Kernels const& k = kernels();
    if (name == nullptr) {
        chosen.store(nullptr);
        return true;
    }
    for (std::size_t i = 0; i < k.n; ++i)
        if (std::strcmp(k.all[i].name, name) == 0) {
            chosen.store(&k.all[i]);
            return true;
        }
    return false;
}

}  // namespace pkt64
