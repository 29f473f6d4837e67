#include "dump_line.h"

#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A report line is made by a layout that one pass over its description
// builds at compile time (plan). A conversion is fixed when every value in
// its range prints in as many characters (a "%3d" of 0..255), varying
// otherwise (the count; a "%2d" of 0..127). A varying conversion ends a
// segment of the line: a segment's text, with blanks in place of its fixed
// conversions, is copied in one move, its fixed conversions are written over
// it at known offsets, and the varying one where its text ends, which moves
// the next segment along.
//
// Each conversion is written one way: the count from its digits; two "%8x"
// side by side (the words) at once; a field of at most 1024 values and 4
// characters from a table of its texts; any other as its text made in a
// 64-bit register, by the conversions that also make the tables and the
// sync-error line. A write stores past its text only blanks over blanks or
// bytes written again after it, and never past the newline: plan refuses a
// line where it would.

namespace pkt64::dump {
namespace {

// ---------------------------------------------------------------- conversions

// The bytes of v in memory as text reads: most significant first. The one
// place that knows the host's byte order.
constexpr std::uint64_t text_order(std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big) return v;
    v = (v & 0x00FF00FF00FF00FFu) << 8 | (v >> 8 & 0x00FF00FF00FF00FFu);
    v = (v & 0x0000FFFF0000FFFFu) << 16 | (v >> 16 & 0x0000FFFF0000FFFFu);
    return v << 32 | v >> 32;
}

constexpr std::uint64_t repeat(std::uint8_t b) { return 0x0101010101010101u * b; }

// The first `zeros` of 8 digit characters turned to blanks ('0' ^ 0x10 is ' ').
constexpr std::uint64_t blank_zeros(std::uint64_t chars, unsigned zeros)
{
    return chars ^ (repeat(0x10) & ~(~std::uint64_t{0} >> (8 * zeros)));
}

// The 8 decimal digits of v < 10^8, zeros included, as the values 0 to 9, a
// digit a byte, the first in the most significant byte: split into halves
// of 4 digits, each half into pairs, each pair into digits, every lane at
// once, dividing by multiplying (v * 109951163 >> 40 is v / 10^4 below
// 10^8, x * 10486 >> 20 is x / 100 below 10^4, x * 103 >> 10 is x / 10
// below 100), which a compiler might not do on a path it deems rare.
constexpr std::uint64_t dec8(std::uint32_t v)
{
    std::uint64_t const hi = std::uint64_t{v} * 109951163 >> 40;
    std::uint64_t x = hi << 32 | (v - hi * 10000);
    std::uint64_t t = (x * 10486 >> 20) & 0x0000007F0000007Fu;
    x = t << 16 | (x - t * 100);
    t = (x * 103 >> 10) & 0x000F000F000F000Fu;
    return t << 8 | (x - t * 10);
}

// A conversion's text of at most 8 characters: `chars` holds the last 8
// columns of the field, the first in its most significant byte, and the
// text is its last `len`.
struct Text8 {
    std::uint64_t chars;
    unsigned len;
};

// "%<width>x" of v: its 8 digits a byte each (digit k from the right in
// byte k), all made characters at once.
constexpr Text8 hex_text(std::uint32_t v, unsigned width)
{
    std::uint64_t x = v;
    x = (x | x << 16) & 0x0000FFFF0000FFFFu;
    x = (x | x << 8) & 0x00FF00FF00FF00FFu;
    x = (x | x << 4) & repeat(0x0F);
    std::uint64_t const letters = (x + repeat(6)) >> 4 & repeat(1);  // 1 in each byte holding 10 to 15
    unsigned const n = 8u - static_cast<unsigned>(std::countl_zero(v | 1u)) / 4u;
    return {blank_zeros(x + repeat('0') + letters * ('a' - '0' - 10), 8 - n), std::max(n, width)};
}

// "%<width>d" of v, from -10^7 to 10^8: the minus sign takes the column
// before the first digit.
constexpr Text8 dec_text(std::int32_t v, unsigned width)
{
    bool const neg = v < 0;
    std::uint64_t const d = dec8(neg ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v));
    unsigned const zeros = std::min(static_cast<unsigned>(std::countl_zero(d)) / 8, 7u);
    std::uint64_t chars = blank_zeros(d + repeat('0'), zeros);
    if (neg) chars ^= std::uint64_t{' ' ^ '-'} << (8 * (8 - zeros));
    return {chars, std::max(8 - zeros + (neg ? 1 : 0), width)};
}

// Field f's conversion of v, of at most 8 characters.
constexpr Text8 text(Field const& f, std::int64_t v)
{
    if (f.conv == Conv::hex) return hex_text(static_cast<std::uint32_t>(v), f.width);
    return dec_text(static_cast<std::int32_t>(v), f.width);
}

// Text t at `out`, exactly.
constexpr char* put_text(char* out, Text8 t)
{
    for (unsigned k = t.len; k-- > 0;) *out++ = static_cast<char>(t.chars >> (8 * k));
    return out;
}

// The text of DecimalCount::low, two characters each: "00" to "99", then
// " 0" to " 9", a count of one digit with the blank before it.
constexpr auto count_pairs = [] {
    std::array<char, 2 * 110> t{};
    for (std::size_t i = 0; i < 110; ++i) {
        t[2 * i] = i < 100 ? static_cast<char>('0' + i / 10) : ' ';
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

// "%8x" of two 32-bit words, x's at a and y's at b.
#if defined(__SSE2__)
// Both words in one register: their 8 bytes in text order split into 16
// digits, and each digit made a character at once.
inline void put_hex8_pair(char* a, char* b, std::uint32_t x, std::uint32_t y)
{
    std::uint64_t const bytes = text_order(std::uint64_t{x} << 32 | y);
    __m128i const v = _mm_set_epi64x(0, static_cast<long long>(bytes));
    __m128i const low4 = _mm_set1_epi8(0x0F);
    __m128i const digits = _mm_unpacklo_epi8(_mm_and_si128(_mm_srli_epi16(v, 4), low4), _mm_and_si128(v, low4));
    __m128i const letters = _mm_and_si128(_mm_cmpgt_epi8(digits, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
    __m128i const chars = _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')), letters);
    // Leading zeros become blanks. In each word's 64-bit lane (text order is
    // little-endian there), ~d & (d - 1) sets the bits below the lowest set
    // bit, that of the first digit that is not 0: every byte before that
    // digit, and no 0x10 bit of its own. The last digit always stays.
    __m128i const before = _mm_andnot_si128(digits, _mm_sub_epi64(digits, _mm_set1_epi64x(1)));
    __m128i const padded = _mm_xor_si128(chars, _mm_and_si128(before, _mm_set1_epi64x(0x0010101010101010)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a), padded);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b), _mm_unpackhi_epi64(padded, padded));
}
#else
inline void put_hex8_pair(char* a, char* b, std::uint32_t x, std::uint32_t y)
{
    std::uint64_t const tx = text_order(hex_text(x, 8).chars), ty = text_order(hex_text(y, 8).chars);
    std::memcpy(a, &tx, 8);
    std::memcpy(b, &ty, 8);
}
#endif

// ---------------------------------------------------------------- layout

enum class Way : std::uint8_t {
    count,   // its `lead` in one move, then its last two digits from count_pairs
    pair,    // a "%8x" and the "%8x" after it (`paired`) at once
    paired,  //
    table,   // its entry in the line's tables
    reg,     // its text made in a register; a "%9d" its first column apart
};

struct Slot {
    Way way{};
    bool varying = false;        // it ends its segment
    std::size_t at = 0;          // its offset in its segment
    std::size_t store = 0;       // the bytes it stores from `at`
    std::size_t table = 0;       // where its table begins in the line's tables
    std::size_t stride = 0;      // the bytes of each entry: its text, then blanks
    std::int64_t grows[3] = {};  // the values from which a varying table field takes a character more
    std::size_t n_grows = 0;
};

// A table holds the entry of v at v modulo its number of entries, a power of
// two, so that a signed field ("%4d" of tof) shares its index with an
// unsigned one of its low bits ("%3x" of tof's pattern).
constexpr std::size_t entries(Field const& f) { return std::bit_ceil(static_cast<std::size_t>(f.hi - f.lo + 1)); }
constexpr std::size_t index(Field const& f, std::int64_t v) { return static_cast<std::uint32_t>(v) & (entries(f) - 1); }

template <std::size_t N>
struct Layout {
    std::array<Slot, N> slots{};
    std::array<char, 256> skeleton{};               // the text, blanks in place of the fixed conversions
    std::array<std::size_t, N + 1> from{}, size{};  // the segment field i's text (N: the end) begins, if any
    std::size_t last = 0;                           // the size of the last segment
    std::size_t tables_size = 0;
};

template <std::size_t N>
consteval Layout<N> plan(LineFormat<N> const& l)
{
    Layout<N> L{};
    std::size_t pos = 0, begin = 0, opener = 0;  // the skeleton's end; the open segment's start and first field
    std::size_t least = 0;                       // the fewest characters of the line up to field i's end
    auto const fixed8 = [&](std::size_t k) {
        return k < N && l.fields[k].conv == Conv::hex && fewest(l.fields[k]) == 8 && most(l.fields[k]) == 8;
    };
    for (std::size_t i = 0; i <= N; ++i) {
        std::string_view const text = i < N ? l.fields[i].before : l.end;
        for (char c : text) L.skeleton[pos++] = c;
        if (i < N) {
            Field const& f = l.fields[i];
            Slot& s = L.slots[i];
            std::string_view const after = i + 1 < N ? l.fields[i + 1].before : l.end;
            s.varying = fewest(f) != most(f);
            s.at = pos - begin;
            s.store = most(f);
            least += text.size() + fewest(f);
            if (f.conv == Conv::count) {
                if (!text.ends_with(' ')) throw "a count of one digit writes its pair from the blank before it";
                s.way = Way::count;
                s.store = sizeof DecimalCount::lead;
            } else if (i > 0 && L.slots[i - 1].way == Way::pair) {
                s.way = Way::paired;
            } else if (fixed8(i) && fixed8(i + 1)) {
                s.way = Way::pair;
            } else if (f.hi - f.lo < 1024 && most(f) <= 4) {
                s.way = Way::table;
                s.stride = std::bit_ceil(most(f));
                s.table = L.tables_size;
                for (std::size_t j = 0; j < i; ++j) {  // fields that print alike share a table
                    Field const& g = l.fields[j];
                    if (L.slots[j].way == Way::table && g.conv == f.conv && g.width == f.width && g.lo == f.lo &&
                        g.hi == f.hi)
                        s.table = L.slots[j].table;
                }
                if (s.table == L.tables_size) L.tables_size += entries(f) * s.stride;
                if (s.varying && f.lo < 0) throw "a varying table field grows with its value";
                for (std::int64_t v = f.lo + 1; s.varying && v <= f.hi; ++v)
                    if (chars(f, v) > chars(f, v - 1)) s.grows[s.n_grows++] = v;
                if (s.varying || (after.size() >= s.stride - most(f) &&
                                  after.substr(0, s.stride - most(f)).find_first_not_of(' ') == after.npos))
                    s.store = s.stride;  // the whole entry, its blanks over blanks
            } else if (most(f) <= 8 && (f.conv == Conv::hex || (f.lo > -10000000 && f.hi < 100000000))) {
                s.way = Way::reg;
                if (s.varying) s.store = 8;
            } else if (f.conv == Conv::dec && !s.varying && most(f) == 9 && f.lo >= 0 && f.hi < 1000000000) {
                s.way = Way::reg;
            } else {
                throw "no way of writing this conversion";
            }
            if (!s.varying) {
                for (std::size_t k = 0; k < most(f); ++k) L.skeleton[pos++] = ' ';
                continue;
            }
            if (s.store - fewest(f) > shortest_line(l) - least) throw "a write past the end of the line";
        }
        // The end of a segment: copied, but for blanks that the table entry
        // before it already holds.
        std::string_view const seg(L.skeleton.data() + begin, pos - begin);
        Slot const* const prev = opener > 0 ? &L.slots[opener - 1] : nullptr;
        bool const held = prev && prev->way == Way::table && seg.find_first_not_of(' ') == seg.npos &&
                          seg.size() <= prev->stride - most(l.fields[opener - 1]);
        L.from[opener] = begin;
        L.size[opener] = held ? 0 : seg.size();
        L.last = seg.size();
        begin = pos;
        opener = i + 1;
    }
    return L;
}

template <auto const& F>
constexpr Layout<F.size> layout = plan(F);

// The tables of all of line F's small fields in one array, so that one base
// address serves them all.
template <auto const& F>
constexpr auto tables = [] {
    std::array<char, layout<F>.tables_size> t{};
    for (std::size_t i = 0; i < F.size; ++i) {
        Slot const& s = layout<F>.slots[i];
        for (std::int64_t v = F.fields[i].lo; s.way == Way::table && v <= F.fields[i].hi; ++v) {
            char* const entry = t.data() + s.table + index(F.fields[i], v) * s.stride;
            for (char* p = put_text(entry, text(F.fields[i], v)); p != entry + s.stride;) *p++ = ' ';
        }
    }
    return t;
}();

// ---------------------------------------------------------------- writing

// Field I of line F in the segment at `seg`, with the tables at `tab`; the
// length of its text.
template <auto const& F, std::size_t I, typename Values>
inline std::size_t put(char* seg, char const* tab, Values const& v)
{
    constexpr Field f = F.fields[I];
    constexpr Slot s = layout<F>.slots[I];
    char* const at = seg + s.at;
    if constexpr (s.way == Way::count) {
        DecimalCount const& c = std::get<I>(v);
        std::memcpy(at, c.lead, sizeof c.lead);
        std::memcpy(at + c.len - 2, count_pairs.data() + 2 * std::size_t{c.low}, 2);
        return c.len;
    } else if constexpr (s.way == Way::pair) {
        put_hex8_pair(at, seg + layout<F>.slots[I + 1].at, std::get<I>(v), std::get<I + 1>(v));
    } else if constexpr (s.way == Way::table) {
        std::int64_t const x = std::get<I>(v);
        std::memcpy(at, tab + s.table + index(f, x) * s.stride, s.store);
        auto len = static_cast<std::int64_t>(most(f));
        for (std::size_t k = 0; k < s.n_grows; ++k) len += (x - s.grows[k]) >> 63;  // 1 less below each
        return static_cast<std::size_t>(len);
    } else if constexpr (s.way == Way::reg && most(f) == 9) {
        // x * 1441151881 >> 57 is x / 10^8 for any 32-bit x; after a first
        // digit the others keep their zeros.
        auto const x = static_cast<std::uint32_t>(std::get<I>(v));
        auto const first = static_cast<std::uint32_t>(std::uint64_t{x} * 1441151881 >> 57);
        at[0] = first != 0 ? static_cast<char>('0' + first) : ' ';
        std::uint64_t const chars = text_order(first != 0 ? dec8(x - first * 100000000) + repeat('0')
                                                          : dec_text(static_cast<std::int32_t>(x), 8).chars);
        std::memcpy(at + 1, &chars, 8);
    } else if constexpr (s.way == Way::reg) {
        std::int64_t const x = std::get<I>(v);
        Text8 const t = f.conv == Conv::hex ? hex_text(static_cast<std::uint32_t>(x), f.width)
                                            : dec_text(static_cast<std::int32_t>(x), f.width);
        unsigned const len = s.varying ? t.len : most(f);
        std::uint64_t const chars = text_order(t.chars << (8 * (8 - len)));
        std::memcpy(at, &chars, s.store);
        return len;
    }
    return most(f);
}

// Line F of the values of its conversions, in order.
template <auto const& F, typename... V>
inline char* put_line(char* out, V const&... values)
{
    static_assert(sizeof...(V) == F.size);
    constexpr Layout<F.size> const& L = layout<F>;
    auto const v = std::forward_as_tuple(values...);
    char const* tab = tables<F>.data();
#if defined(__GNUC__)
    // One base address for all the tables, where a compiler would make one
    // for each.
    if constexpr (L.tables_size > 0) __asm__("" : "+r"(tab));
#endif
    char* seg = out;
    [&]<std::size_t... I>(std::index_sequence<I...>)
    {
        (...,
         (std::memcpy(seg, L.skeleton.data() + L.from[I], L.size[I]),
          L.slots[I].varying ? void(seg += L.slots[I].at + put<F, I>(seg, tab, v)) : void(put<F, I>(seg, tab, v))));
    }
    (std::make_index_sequence<F.size>{});
    std::memcpy(seg, L.skeleton.data() + L.from[F.size], L.size[F.size]);
    return seg + L.last;
}

}  // namespace

char* put_event_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, EventFields const& f)
{
    return put_line<line::event>(out, pkt_cnt, p.ew2, p.ew1, f.ax, f.bx, f.xe, f.ay, f.by, f.ae, f.be,
                                 tof_pattern(f.tof), f.tof, f.prompt);
}

char* put_elapsed_time_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t ms)
{
    return put_line<line::elapsed_time>(out, pkt_cnt, p.ew2, p.ew1, ms, ms);
}

char* put_horiz_bed_pos_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, HorizBedPos v)
{
    return put_line<line::horiz_bed_pos>(out, pkt_cnt, p.ew2, p.ew1, v.hbp, v.hbp_se);
}

char* put_lost_event_tally_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t lost)
{
    return put_line<line::lost_event_tally>(out, pkt_cnt, p.ew2, p.ew1, lost);
}

// Made once a run, exactly: each piece of its description in turn.
char* put_sync_error_line(char* out, DecimalCount const& pkt_cnt, Packet64 p)
{
    auto const& l = line::sync_error;
    std::uint32_t const words[] = {0, p.ew1, p.ew2};
    for (std::size_t i = 0; i < l.size; ++i) {
        out = std::copy(l.fields[i].before.begin(), l.fields[i].before.end(), out);
        if (l.fields[i].conv != Conv::count) {
            out = put_text(out, text(l.fields[i], words[i]));
        } else {
            bool const one = pkt_cnt.len == 1;
            out = std::copy_n(pkt_cnt.lead, one ? 0 : pkt_cnt.len - 2, out);
            out = std::copy_n(count_pairs.data() + 2 * std::size_t{pkt_cnt.low} + one, one ? 1 : 2, out);
        }
    }
    return std::copy(l.end.begin(), l.end.end(), out);
}

}  // namespace pkt64::dump
