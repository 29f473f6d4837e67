#include <pkt64/index.h>

#include <pkt64/pkt64.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#if !defined(WIN32_LEAN_AND_MEAN)
#define WIN32_LEAN_AND_MEAN
#endif
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

// The index's CRC by carry-less multiplication where the processor has it:
// x86-64 with GCC or Clang, which tell the processor's features at run time
// and build a function for a set they are not built for.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define PKT64_CRC_FOLD 1
#include <immintrin.h>
#endif

namespace pkt64 {
void add_bed_position(BedPositions& b, std::int32_t v)
{
    std::int32_t* const end = b.values + b.n;
    std::int32_t* const at = std::lower_bound(b.values, end, v);
    if (at != end && *at == v) return;
    if (b.n == bed_position_limit) {
        b.more = true;
        return;
    }
    std::copy_backward(at, end, end + 1);
    *at = v;
    ++b.n;
}

namespace {

// The layout, all little-endian (doc/format.md): a header, the segments,
// the gaps, the checkpoints, the figures of the stream with recovery and
// without, then the CRC-32 of everything before it. Version 2 added the
// figures; a reader takes only its own version.
constexpr char magic[8] = {'P', 'K', 'T', '6', '4', 'I', 'D', 'X'};
constexpr std::uint32_t version = index_version;
constexpr std::size_t header_bytes = 8 + 4 + 4 + 8 * 4 + 8 + 4 + 4 + (4 + 4 + 8 + 8 + 4 + 4) + 8 * 6 + 8 * 3;
constexpr std::size_t segment_bytes = 8 * 3;
constexpr std::size_t gap_bytes = 8 * 3 + 4 * 2 + 4 + 4;
constexpr std::size_t figures_bytes = 8 * 4 + 4 * 8;
constexpr std::size_t checkpoint_bytes = 8 * 3 + 8 * 6 * 2 + 4 * 4 + figures_bytes;
constexpr std::size_t stream_bytes = figures_bytes + 4 + 4;  // and 4 for each bed position
constexpr std::size_t hashed_bytes = 64 * 1024;

// The figures of a stretch as its packets are added, with the counts that
// say which of them are set yet.
struct Tally {
    StretchFigures f{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, no_hbp};
    std::uint64_t elapsed = 0, beds_seen = 0, lost = 0;
    bool has_event = false;
    BedPositions beds{};
};

void add_tag(Tally& t, Packet64 p, std::uint64_t pkt_cnt, std::int32_t& hbp);

// Adds `packets`, in sync, the first counted as `first_pkt_cnt` and with
// the bed position `hbp` as of it, to `t`, which holds those before them.
// `tags` holds their tag masks, as a Block's, or nothing.
void add_packets(Tally& t, std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, std::int32_t hbp,
                 std::span<std::uint64_t const> tags = {})
{
    // Nearly every packet is an event: the events' prompt flags are counted
    // over the whole block, and the block is walked from tag to tag, but for
    // the stretch's first event, whose bed position is kept.
    std::size_t const n = packets.size();
    t.f.prompt += count_prompt(packets);
    std::size_t i = 0;
    if (!t.has_event) {
        for (; i < n && is_tag(packets[i]); ++i) add_tag(t, packets[i], first_pkt_cnt + i, hbp);
        if (i == n) return;
        t.has_event = true;
        t.f.hbp_first_event = hbp;
    }
    // 64 packets a mask from the first; the tags before i have been added.
    for (std::size_t base = i / 64 * 64; base < n; base += 64)
        for (std::uint64_t m = tag_mask_at(packets, tags, base) & (~std::uint64_t{0} << (std::max(i, base) - base));
             m != 0; m &= m - 1) {
            std::size_t const k = base + static_cast<std::size_t>(std::countr_zero(m));
            add_tag(t, packets[k], first_pkt_cnt + k, hbp);
        }
}

// Adds tag `p`, counted as `pkt_cnt`, to `t`; `hbp` is carried on.
void add_tag(Tally& t, Packet64 p, std::uint64_t pkt_cnt, std::int32_t& hbp)
{
    StretchFigures& f = t.f;
    switch (classify_tag(p)) {
    case TAG64_ElapsedTime: {
        std::uint32_t const ms = decode_elapsed_time(p);
        if (t.elapsed == 0) {
            f.ms_first = ms;
            f.ms_first_pkt_cnt = pkt_cnt;
        } else if (ms < f.ms_last && f.ms_first_decrease == 0) {
            f.ms_first_decrease = pkt_cnt;
        }
        f.ms_last = ms;
        ++t.elapsed;
        break;
    }
    case TAG64_HorizBedPos:
        hbp = decode_horiz_bed_pos(p).hbp_se;
        if (t.beds_seen == 0) f.hbp_first = hbp;
        if (!t.beds.more && (t.beds_seen == 0 || hbp != f.hbp_last)) add_bed_position(t.beds, hbp);
        f.hbp_last = hbp;
        ++t.beds_seen;
        break;
    case TAG64_LostEventTally: {
        std::uint32_t const lost = decode_lost_event_tally(p);
        if (t.lost == 0) f.lost_first = lost;
        f.lost_last = lost;
        f.lost_sum += lost;
        ++t.lost;
        break;
    }
    case TAG64_Unrecognised: break;
    }
}

// Appends `b`, the stretch that follows `a`: firsts from `a`, lasts from
// `b`, and an ms that drops from `a`'s last to `b`'s first is a decrease.
void append(Tally& a, Tally const& b)
{
    if (b.elapsed != 0) {
        if (a.f.ms_first_decrease == 0)
            a.f.ms_first_decrease =
                a.elapsed != 0 && b.f.ms_first < a.f.ms_last ? b.f.ms_first_pkt_cnt : b.f.ms_first_decrease;
        if (a.elapsed == 0) {
            a.f.ms_first = b.f.ms_first;
            a.f.ms_first_pkt_cnt = b.f.ms_first_pkt_cnt;
        }
        a.f.ms_last = b.f.ms_last;
    }
    if (b.lost != 0) {
        if (a.lost == 0) a.f.lost_first = b.f.lost_first;
        a.f.lost_last = b.f.lost_last;
        a.f.lost_sum += b.f.lost_sum;
    }
    if (b.beds_seen != 0) {
        if (a.beds_seen == 0) a.f.hbp_first = b.f.hbp_first;
        a.f.hbp_last = b.f.hbp_last;
        a.beds.more = a.beds.more || b.beds.more;
        for (std::size_t i = 0; i < b.beds.n && !a.beds.more; ++i) add_bed_position(a.beds, b.beds.values[i]);
    }
    if (!a.has_event && b.has_event) {
        a.has_event = true;
        a.f.hbp_first_event = b.f.hbp_first_event;
    }
    a.f.prompt += b.f.prompt;
    a.elapsed += b.elapsed;
    a.beds_seen += b.beds_seen;
    a.lost += b.lost;
}

struct Out {
    std::vector<unsigned char>& out;
    void u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void u64(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void counts(KindCounts const& c)
    {
        for (std::uint64_t v :
             {std::uint64_t{c.packets}, std::uint64_t{c.events}, std::uint64_t{c.elapsed_time},
              std::uint64_t{c.horiz_bed_pos}, std::uint64_t{c.lost_event_tally}, std::uint64_t{c.unrecognised}})
            u64(v);
    }
    void figures(StretchFigures const& f)
    {
        u64(f.prompt);
        u64(f.ms_first_pkt_cnt);
        u64(f.ms_first_decrease);
        u64(f.lost_sum);
        u32(f.ms_first);
        u32(f.ms_last);
        u32(f.lost_first);
        u32(f.lost_last);
        i32(f.hbp_first);
        i32(f.hbp_last);
        i32(f.hbp_first_event);
        u32(0);
    }
    void stream(StreamFigures const& g)
    {
        figures(g.figures);
        u32(static_cast<std::uint32_t>(g.beds.n));
        u32(g.beds.more ? 1 : 0);
        for (std::size_t i = 0; i < g.beds.n; ++i) i32(g.beds.values[i]);
    }
};

// Reads fields in order from bytes whose length has been checked first:
// nothing past their end is ever read.
struct Fields {
    unsigned char const* p;
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
        p += 4;
        return v;
    }
    std::uint64_t u64()
    {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
        p += 8;
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    bool counts(KindCounts& c)
    {
        std::uint64_t v[6];
        for (std::uint64_t& x : v) x = u64();
        if (std::any_of(v + 1, v + 6, [](std::uint64_t x) { return x > SIZE_MAX; })) return false;
        c = {v[0],
             static_cast<std::size_t>(v[1]),
             static_cast<std::size_t>(v[2]),
             static_cast<std::size_t>(v[3]),
             static_cast<std::size_t>(v[4]),
             static_cast<std::size_t>(v[5])};
        return c.packets ==
               std::uint64_t{c.events} + c.elapsed_time + c.horiz_bed_pos + c.lost_event_tally + c.unrecognised;
    }
    // Figures whose prompt events are no more than the `events` they
    // count among.
    bool figures(StretchFigures& f, std::uint64_t events)
    {
        f.prompt = u64();
        f.ms_first_pkt_cnt = u64();
        f.ms_first_decrease = u64();
        f.lost_sum = u64();
        f.ms_first = u32();
        f.ms_last = u32();
        f.lost_first = u32();
        f.lost_last = u32();
        f.hbp_first = i32();
        f.hbp_last = i32();
        f.hbp_first_event = i32();
        return u32() == 0 && f.prompt <= events;
    }
};

// The figures of a stream at `b[at..]`, whose bytes run to `end`: false
// when they do not fit or do not hold (bed positions ascending, at most
// the limit, and all of it when more). `at` is moved past them.
bool stream_figures(std::span<unsigned char const> b, std::size_t& at, std::size_t end, StreamFigures& g,
                    std::uint64_t events)
{
    if (end - at < stream_bytes) return false;
    Fields r{b.data() + at};
    if (!r.figures(g.figures, events)) return false;
    std::uint32_t const n = r.u32(), more = r.u32();
    if (n > bed_position_limit || more > 1 || (more == 1 && n != 0) || (end - at - stream_bytes) / 4 < n) return false;
    g.beds.n = n;
    g.beds.more = more == 1;
    for (std::size_t i = 0; i < n; ++i) {
        g.beds.values[i] = r.i32();
        if (i != 0 && g.beds.values[i] <= g.beds.values[i - 1]) return false;
    }
    at += stream_bytes + 4 * std::size_t{n};
    return true;
}

// Eight tables: t[0] the CRC of each byte, t[k] of each byte followed by k
// zero bytes, so that eight bytes are taken at a time.
std::array<std::array<std::uint32_t, 256>, 8> crc_tables()
{
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (std::size_t k = 1; k < 8; ++k) t[k][i] = t[0][t[k - 1][i] & 0xFFu] ^ (t[k - 1][i] >> 8);
    return t;
}

// CRC-32 as zlib and PNG have it (reflected, polynomial 0x04C11DB7), of
// the state `c` (not inverted) carried over p[0..n-1], eight bytes a step.
std::uint32_t crc32_tables(std::uint32_t c, unsigned char const* p, std::size_t n)
{
    static std::array<std::array<std::uint32_t, 256>, 8> const t = crc_tables();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint32_t const lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                      std::uint32_t{p[3]} << 24);
        c = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n != 0; ++p, --n) c = t[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
    return c;
}

#ifdef PKT64_CRC_FOLD
// The same state over p[0..n-1], n a multiple of 16 and at least 64, by
// carry-less multiplication: 64 bytes at a time are folded into four
// 128-bit lanes, 16 bytes a lane, the lanes folded into one, and that
// reduced to the 32-bit CRC (Barrett's reduction, bits reflected). The
// constants are powers of x modulo P(x), reflected, for the distances
// folded over, and for the reduction floor(x^64 / P(x)) and P(x) itself.
#define PKT64_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

PKT64_FOLD_TARGET inline __m128i load16(unsigned char const* q)
{
    return _mm_loadu_si128(reinterpret_cast<__m128i const*>(q));
}

// x, 128 bits, carried over the distance that `k` is for, with the 128
// bits there added.
PKT64_FOLD_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

PKT64_FOLD_TARGET std::uint32_t crc32_fold(std::uint32_t c, unsigned char const* p, std::size_t n)
{
    __m128i const k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    __m128i const k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i const k5 = _mm_set_epi64x(0, 0x163cd6124);
    __m128i const poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    __m128i const low32 = _mm_set_epi32(0, 0, 0, -1);
    __m128i x0 = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load16(p + 16), x2 = load16(p + 32), x3 = load16(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; p += 64, n -= 64) {
        x0 = fold(x0, k1k2, load16(p));
        x1 = fold(x1, k1k2, load16(p + 16));
        x2 = fold(x2, k1k2, load16(p + 32));
        x3 = fold(x3, k1k2, load16(p + 48));
    }
    x0 = fold(fold(fold(x0, k3k4, x1), k3k4, x2), k3k4, x3);
    for (; n >= 16; p += 16, n -= 16) x0 = fold(x0, k3k4, load16(p));
    // 128 bits to 64, then to 32 more than the CRC, then the CRC.
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k3k4, 0x10));
    x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k5, 0x00));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), poly_mu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly_mu, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

bool can_fold()
{
    static bool const can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}
#endif

// FNV-1a 64 of a[0..n-1] and of b[0..n-1] side by side: each byte's step
// waits on the one before it, and two hashes' steps go together in the time
// of one.
void fnv1a_pair(unsigned char const* a, unsigned char const* b, std::size_t n, std::uint64_t& ha, std::uint64_t& hb)
{
    constexpr std::uint64_t prime = 0x100000001b3u;
    std::uint64_t x = 0xcbf29ce484222325u, y = x;
    for (std::size_t i = 0; i < n; ++i) {
        x = (x ^ a[i]) * prime;
        y = (y ^ b[i]) * prime;
    }
    ha = x;
    hb = y;
}

}  // namespace

std::uint32_t crc32(std::span<unsigned char const> bytes)
{
    std::uint32_t c = 0xFFFFFFFFu;
    unsigned char const* p = bytes.data();
    std::size_t n = bytes.size();
#ifdef PKT64_CRC_FOLD
    if (n >= 64 && can_fold()) {
        std::size_t const whole = n & ~std::size_t{15};
        c = crc32_fold(c, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return crc32_tables(c, p, n) ^ 0xFFFFFFFFu;
}

int file_identity(PacketFile const& f, FileIdentity& id)
{
    id = {};
#if defined(_WIN32)
    struct _stat64 st {};
    if (::_fstat64(f.fd, &st) != 0) return errno != 0 ? errno : EIO;
    std::int64_t const mtime = std::int64_t{st.st_mtime} * 1000000000;
#else
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return errno != 0 ? errno : EIO;
#if defined(__APPLE__)
    std::int64_t const mtime = std::int64_t{st.st_mtimespec.tv_sec} * 1000000000 + st.st_mtimespec.tv_nsec;
#else
    std::int64_t const mtime = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
#endif
#endif
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = mtime;
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(id.size, hashed_bytes));
    std::vector<unsigned char> b;
    try {
        b.resize(2 * n);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    int err = 0;
    if (read_bytes_at(f, 0, b.data(), n, err) != n) return err != 0 ? err : input_changed;
    if (read_bytes_at(f, id.size - n, b.data() + n, n, err) != n) return err != 0 ? err : input_changed;
    fnv1a_pair(b.data(), b.data() + n, n, id.head_hash, id.tail_hash);
    return 0;
}

namespace {

// The figures of scan `s` from the tallies of its slices, `pieces`, and of
// `cut`, the part of one slice before the first gap.
void compose_figures(Scan const& s, std::vector<Tally> const& pieces, Tally const& cut, std::uint64_t kept,
                     IndexFigures& out)
{
    Tally whole, before;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Slice const& sl = s.slices[i];
        append(whole, pieces[i]);
        if (sl.first_pkt_cnt - 1 + sl.packets <= kept)
            append(before, pieces[i]);
        else if (sl.first_pkt_cnt <= kept)
            append(before, cut);
        out.checkpoints[i] = pieces[i].f;
    }
    // More than the limit is all that is kept of the positions then.
    for (Tally* t : {&whole, &before})
        if (t->beds.more) t->beds.n = 0;
    out.stream = {whole.f, whole.beds};
    out.without_recovery = {before.f, before.beds};
}

// The scan and the figures of file `f` in one read, for a file in sync
// throughout: scan_visit's result (not_in_sync for any other file).
int scan_figures_once(Scan& s, PacketFile const& f, ParallelOptions const& o, IndexFigures& out)
{
    Input const in = file_input(f);
    std::vector<Tally> pieces;
    try {
        pieces.resize(most_slices(in, o));
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    // Each block's time is its slice's own, from no time at its start.
    int const err = scan_visit(s, in, o, [&](Block const& b) {
        add_packets(pieces[b.piece], b.packets, b.first_pkt_cnt, b.time.hbp_se, b.tags);
        return 0;
    });
    if (err != 0) return err;
    pieces.resize(s.slices.size());
    try {
        out.checkpoints.resize(s.slices.size());
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    // An event before its slice's first bed-position tag has the position
    // the stream had where the slice starts.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        if (pieces[i].has_event && pieces[i].f.hbp_first_event == no_hbp)
            pieces[i].f.hbp_first_event = s.slices[i].time.hbp_se;
    compose_figures(s, pieces, Tally{}, UINT64_MAX, out);
    return 0;
}

}  // namespace

int figure_scan(Scan const& s, IndexFigures& out)
{
    out = IndexFigures{};
    // Without recovery the stream is its packets up to the first gap: the
    // one slice that runs on past it is tallied apart as far as the gap.
    std::uint64_t const kept = s.gaps.empty() ? UINT64_MAX : s.gaps.front().pkt_cnt;
    std::vector<Tally> pieces;
    Tally cut;
    try {
        pieces.resize(s.slices.size());
        out.checkpoints.resize(s.slices.size());
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    int const err = visit_range(
        s, whole_range(s), unbounded,
        [&](Block const& b) {
            add_packets(pieces[b.piece], b.packets, b.first_pkt_cnt, b.time.hbp_se, b.tags);
            Slice const& sl = s.slices[b.piece];
            if (sl.first_pkt_cnt <= kept && kept < sl.first_pkt_cnt - 1 + sl.packets && b.first_pkt_cnt <= kept) {
                auto const n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(b.packets.size(), kept - b.first_pkt_cnt + 1));
                add_packets(cut, b.packets.first(n), b.first_pkt_cnt, b.time.hbp_se);
            }
            return 0;
        },
        nullptr, /*time=*/true);
    if (err != 0) return err;
    compose_figures(s, pieces, cut, kept, out);
    return 0;
}

int make_index(Scan const& s, IndexFigures const& fig, FileIdentity const& id, std::uint64_t checkpoint_packets,
               std::vector<unsigned char>& out)
{
    if (!s.options.recover || s.end.kind == EndKind::read_error || s.end.kind == EndKind::reading) return EINVAL;
    if (fig.checkpoints.size() != s.slices.size()) return EINVAL;
    if (checkpoint_packets == 0 || (checkpoint_packets & (checkpoint_packets - 1)) != 0) return EINVAL;
    try {
        out.clear();
        out.reserve(header_bytes + s.segments.size() * segment_bytes + s.gaps.size() * gap_bytes +
                    s.slices.size() * checkpoint_bytes + 2 * stream_bytes + 4 * fig.stream.beds.n +
                    4 * fig.without_recovery.beds.n + 4);
        Out w{out};
        out.insert(out.end(), magic, magic + sizeof magic);
        w.u32(version);
        w.u32(static_cast<std::uint32_t>(header_bytes));
        w.u64(id.size);
        w.u64(static_cast<std::uint64_t>(id.mtime_ns));
        w.u64(id.head_hash);
        w.u64(id.tail_hash);
        w.u64(checkpoint_packets);
        w.u32(static_cast<std::uint32_t>(s.end.kind));
        w.u32(s.end.fragment);
        w.u32(0);  // reserved
        w.u32(0);
        w.u64(s.end.pkt_cnt);
        w.u64(s.end.offset);
        w.u32(s.end.packet.ew1);
        w.u32(s.end.packet.ew2);
        w.counts(s.counts);
        w.u64(s.segments.size());
        w.u64(s.gaps.size());
        w.u64(s.slices.size());
        for (Segment const& g : s.segments) {
            w.u64(g.offset);
            w.u64(g.packets);
            w.u64(g.first_pkt_cnt);
        }
        for (Gap const& g : s.gaps) {
            w.u64(g.offset);
            w.u64(g.bytes);
            w.u64(g.pkt_cnt);
            w.u32(g.packet.ew1);
            w.u32(g.packet.ew2);
            w.u32(g.resynced ? 1 : 0);
            w.u32(0);
        }
        for (std::size_t i = 0; i < s.slices.size(); ++i) {
            Slice const& sl = s.slices[i];
            w.u64(sl.offset);
            w.u64(sl.packets);
            w.u64(sl.first_pkt_cnt);
            w.counts(sl.at);
            w.counts(sl.counts);
            w.i32(sl.time.ms);
            w.i32(sl.time.hbp_se);
            w.i32(sl.ms.least);
            w.i32(sl.ms.greatest);
            w.figures(fig.checkpoints[i]);
        }
        w.stream(fig.stream);
        w.stream(fig.without_recovery);
        w.u32(crc32(out));
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    return 0;
}

int read_index(Scan& s, std::span<unsigned char const> b, Input in, FileIdentity const& id, ParallelOptions const& o,
               IndexFigures* fig)
{
    s = Scan{};
    if (b.size() < header_bytes + 4 || std::memcmp(b.data(), magic, sizeof magic) != 0) return index_damaged;
    Fields r{b.data() + sizeof magic};
    if (r.u32() != version || r.u32() != header_bytes) return index_damaged;
    FileIdentity was{};
    was.size = r.u64();
    was.mtime_ns = static_cast<std::int64_t>(r.u64());
    was.head_hash = r.u64();
    was.tail_hash = r.u64();
    std::uint64_t const k = r.u64();
    std::uint32_t const kind = r.u32();
    std::uint32_t const fragment = r.u32();
    r.u32();
    r.u32();
    ReadEnd end{};
    end.pkt_cnt = r.u64();
    end.offset = r.u64();
    end.packet.ew1 = r.u32();
    end.packet.ew2 = r.u32();
    KindCounts counts{};
    bool ok = r.counts(counts);
    std::uint64_t const nseg = r.u64(), ngap = r.u64(), nslice = r.u64();
    // The records must fit in the index, with no count so large that the
    // sizes overflow; the figures of the stream then fill it exactly.
    std::uint64_t const most = b.size();
    if (!ok || nseg > most / segment_bytes || ngap > most / gap_bytes || nslice > most / checkpoint_bytes ||
        header_bytes + nseg * segment_bytes + ngap * gap_bytes + nslice * checkpoint_bytes + 2 * stream_bytes + 4 >
            b.size())
        return index_damaged;
    auto const records =
        static_cast<std::size_t>(header_bytes + nseg * segment_bytes + ngap * gap_bytes + nslice * checkpoint_bytes);
    std::uint32_t const crc = static_cast<std::uint32_t>(b[b.size() - 4]) | std::uint32_t{b[b.size() - 3]} << 8 |
                              std::uint32_t{b[b.size() - 2]} << 16 | std::uint32_t{b[b.size() - 1]} << 24;
    if (crc != crc32(b.first(b.size() - 4))) return index_damaged;
    if (k == 0 || (k & (k - 1)) != 0 || fragment > 7 ||
        (kind != static_cast<std::uint32_t>(EndKind::end_of_input) &&
         kind != static_cast<std::uint32_t>(EndKind::out_of_sync)))
        return index_damaged;
    if (was != id) return index_stale;
    end.kind = static_cast<EndKind>(kind);
    end.fragment = static_cast<std::uint8_t>(fragment);
    std::vector<StretchFigures> figures;
    try {
        s.segments.resize(static_cast<std::size_t>(nseg));
        s.gaps.resize(static_cast<std::size_t>(ngap));
        s.slices.resize(static_cast<std::size_t>(nslice));
        figures.resize(static_cast<std::size_t>(nslice));
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    // The segments must be what a scan gives, for the second pass finds
    // each packet through them: in stream order, each numbered on from the
    // one before, apart from it and inside the file, and together the
    // stream's packets.
    std::uint64_t next = 1, past = 0;
    for (Segment& g : s.segments) {
        g.offset = r.u64();
        g.packets = r.u64();
        g.first_pkt_cnt = r.u64();
        ok = ok && g.first_pkt_cnt == next && g.offset >= past && g.offset <= id.size &&
             g.packets <= (id.size - g.offset) / packet_size;
        if (ok) {
            next += g.packets;
            past = g.offset + g.packets * packet_size;
        }
    }
    ok = ok && next - 1 == counts.packets;
    // The gaps too: in order, inside the file, after packets of the stream.
    past = 0;
    for (Gap& g : s.gaps) {
        g.offset = r.u64();
        g.bytes = r.u64();
        g.pkt_cnt = r.u64();
        g.packet.ew1 = r.u32();
        g.packet.ew2 = r.u32();
        g.resynced = r.u32() != 0;
        r.u32();
        ok = ok && g.offset >= past && g.offset <= id.size && g.bytes <= id.size - g.offset &&
             g.pkt_cnt <= counts.packets;
        if (ok) past = g.offset;
    }
    // Each checkpoint must be what a scan gives: in stream order, numbered
    // and counted on from the ones before it, inside the file.
    KindCounts at{};
    for (std::size_t i = 0; i < s.slices.size(); ++i) {
        Slice& sl = s.slices[i];
        sl.offset = r.u64();
        sl.packets = r.u64();
        sl.first_pkt_cnt = r.u64();
        ok = r.counts(sl.at) && r.counts(sl.counts) && ok;
        sl.time.ms = r.i32();
        sl.time.hbp_se = r.i32();
        sl.ms.least = r.i32();
        sl.ms.greatest = r.i32();
        ok = r.figures(figures[i], sl.counts.events) && ok;
        ok = ok && sl.packets != 0 && sl.packets <= k && sl.at == at && sl.first_pkt_cnt == at.packets + 1 &&
             sl.counts.packets == sl.packets && sl.offset <= id.size &&
             sl.packets <= (id.size - sl.offset) / packet_size;
        at += sl.counts;
    }
    std::size_t where = records;
    StreamFigures whole{}, before{};
    if (!ok || at != counts || end.pkt_cnt != counts.packets ||
        !stream_figures(b, where, b.size() - 4, whole, counts.events) ||
        !stream_figures(b, where, b.size() - 4, before, counts.events) || where != b.size() - 4)
        return index_damaged;
    if (fig != nullptr) {
        try {
            fig->checkpoints = std::move(figures);
        } catch (std::bad_alloc const&) {
            return ENOMEM;
        }
        fig->stream = o.recover ? whole : before;
    }
    s.end = end;
    s.counts = counts;
    s.in = in;
    s.options = o;
    s.options.threads = threads_for(o, counts.packets);
    if (!o.recover && !s.gaps.empty()) {
        // Without recovery the stream ends at its first packet out of sync:
        // what comes before the first gap, if the stream starts there. A
        // checkpoint may run on past the gap: its packets before it are
        // counted again from the file (at most one checkpoint's).
        Gap const g = s.gaps.front();
        std::uint64_t const kept = g.pkt_cnt;
        std::size_t n = 0;
        while (n < s.slices.size() && s.slices[n].first_pkt_cnt <= kept) ++n;
        s.slices.erase(s.slices.begin() + static_cast<std::ptrdiff_t>(n), s.slices.end());
        if (fig != nullptr) fig->checkpoints.resize(n);
        if (n != 0 && s.slices.back().first_pkt_cnt - 1 + s.slices.back().packets > kept) {
            if (fig != nullptr) fig->checkpoints.clear();  // its first part's figures are not recorded
            Slice& last = s.slices.back();
            last.packets = kept - (last.first_pkt_cnt - 1);
            last.counts = {};
            TimeState time = last.time;
            MsBounds ms{};
            std::vector<Packet64> buf;
            try {
                buf.resize(block_packets);
            } catch (std::bad_alloc const&) {
                return ENOMEM;
            }
            for (std::uint64_t done = 0; done < last.packets;) {
                auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(block_packets, last.packets - done));
                std::span<Packet64> const block(buf.data(), want);
                ReadAt const got = read_packets_at(*in.file, last.offset + done * packet_size, block);
                if (got.error != 0) return got.error;
                if (got.packets != want || find_out_of_sync(block) != want) return input_changed;
                last.counts += count_kinds(block, time, ms);
                done += want;
            }
            last.ms = ms;
        }
        s.counts = {};
        for (Slice const& sl : s.slices) s.counts += sl.counts;
        s.segments.resize(!s.segments.empty() && s.segments.front().offset == 0 && kept != 0 ? 1 : 0);
        s.gaps.clear();
        s.end = {EndKind::out_of_sync, 0, 0, kept, g.offset, g.packet};
    }
    return 0;
}

int load_index(Scan& s, Input in, char const* index_path, ParallelOptions const& o, IndexFigures* fig)
{
    s = Scan{};
    if (in.file == nullptr || in.begin != 0 || in.length != UINT64_MAX) return EINVAL;
    PacketFile f{-1, 0};
    if (int const err = open_packet_file(f, index_path)) return err;
    int err = 0;
    std::vector<unsigned char> bytes;
    try {
        // An index as large as its file's packets is no index of this kind.
        if (f.size > std::max<std::uint64_t>(in.file->size, 1 << 20))
            err = index_damaged;
        else {
            bytes.resize(static_cast<std::size_t>(f.size));
            std::size_t const got = read_bytes_at(f, 0, bytes.data(), bytes.size(), err);
            if (err == 0 && got != bytes.size()) err = index_damaged;
        }
    } catch (std::bad_alloc const&) {
        err = ENOMEM;
    }
    close_packet_file(f);
    if (err != 0) return err;
    FileIdentity id{};
    if (int const e = file_identity(*in.file, id)) return e;
    if (id.size != in.file->size) return input_changed;
    return read_index(s, bytes, in, id, o, fig);
}

int index_file(PacketFile const& f, std::uint64_t checkpoint_packets, unsigned threads, std::atomic<bool> const* stop,
               std::vector<unsigned char>& out, std::atomic<std::uint64_t>* progress)
{
    FileIdentity before{}, after{};
    if (int const err = file_identity(f, before)) return err;
    if (before.size != f.size) return input_changed;
    Scan s;
    ParallelOptions o;
    o.threads = threads;
    o.slice_packets = checkpoint_packets;
    o.recover = true;
    o.stop = stop;
    o.progress = progress;
    IndexFigures fig;
    // A file in sync throughout is read once; any other is scanned, then
    // read again for its figures.
    int err = scan_figures_once(s, f, o, fig);
    if (err == not_in_sync) {
        fig = IndexFigures{};
        if (progress != nullptr) progress->store(0, std::memory_order_relaxed);
        if ((err = scan_packets(s, file_input(f), o)) != 0) return err;
        // The figures' pass reads the file again: the progress a caller
        // shows is of the file's bytes once, the scan's.
        s.options.progress = nullptr;
        err = figure_scan(s, fig);
    }
    if (err != 0 || (err = file_identity(f, after)) != 0) return err;
    if (after != before) return input_changed;  // written while it was indexed
    return make_index(s, fig, before, checkpoint_packets, out);
}

namespace {

// Gives `from` the name `to`, replacing what had it: a plain rename, or on
// Windows, whose rename never replaces a file, a move that may. Returns 0 or
// an errno value.
int replace_file(char const* from, char const* to)
{
#if defined(_WIN32)
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0) return 0;
    return GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
#else
    return std::rename(from, to) == 0 ? 0 : errno != 0 ? errno : EIO;
#endif
}

}  // namespace

int write_index_file(char const* path, std::span<unsigned char const> bytes)
{
    static std::atomic<unsigned> serial{0};
#if defined(_WIN32)
    unsigned long const pid = static_cast<unsigned long>(_getpid());
#else
    unsigned long const pid = static_cast<unsigned long>(getpid());
#endif
    std::string const temp = std::string(path) + ".tmp-" + std::to_string(pid) + "-" + std::to_string(serial++);
#if defined(_WIN32)
    int const fd = ::_open(temp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, 0644);
#else
    int fd;
    do fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
#endif
    if (fd < 0) return errno != 0 ? errno : EIO;
    int err = 0;
    for (std::size_t done = 0; done < bytes.size() && err == 0;) {
#if defined(_WIN32)
        int const n = ::_write(fd, bytes.data() + done,
                               static_cast<unsigned>(std::min<std::size_t>(bytes.size() - done, 1 << 30)));
#else
        ssize_t const n = ::write(fd, bytes.data() + done, bytes.size() - done);
#endif
        if (n < 0) {
            if (errno != EINTR) err = errno != 0 ? errno : EIO;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    // Not synced: an index is a cache that proves itself. One torn by a
    // crash of the system fails its CRC and is refused, so a sync would buy
    // nothing but a wait for the disk for every file indexed.
#if defined(_WIN32)
    if (::_close(fd) != 0 && err == 0) err = errno;
#else
    if (::close(fd) != 0 && err == 0) err = errno;
#endif
    // An index may replace an older one of the same file.
    if (err == 0) err = replace_file(temp.c_str(), path);
    if (err != 0) std::remove(temp.c_str());
    return err;
}

}  // namespace pkt64
