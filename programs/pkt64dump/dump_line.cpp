#include "dump_line.h"

#include <bit>
#include <cstring>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// How a line is made from its LineFormat, all decided at compile time.
//
// A conversion is fixed when every value it is given prints in the same
// number of characters (a "%3d" of 0..255 always takes 3), varying
// otherwise (the count, a "%2d" of 0..127). Each varying conversion ends a
// segment of the line; inside a segment every position is known, so the
// segment's text is laid out ahead, fixed conversions as placeholders, and
// copied in one move; the fixed conversions are then written at their
// offsets. A varying conversion is written where the text before it ends and
// moves the next segment along.
//
// Small fields take their text from tables built here by the same plain
// conversions that print everything else. A write may store a few bytes
// past its text ("overshoot") only where the line is sure to be right
// afterwards: a fixed conversion only over blanks of its own segment, a
// varying one only over what the line writes next. Each such write checks
// its budget at compile time, and where it would not fit the exact write is
// taken instead (a static_assert below holds the report lines to the fast
// writes); no byte past the newline is ever touched.

namespace pkt64::dump {
namespace {

// ---------------------------------------------------------------- plain conversions

constexpr char digit_chars[] = "0123456789abcdef";

// m, with a minus sign before it when `neg`, right-aligned in at least
// `width` columns; writes nothing past its text.
template <unsigned Base>
constexpr char* put_digits(char* out, std::uint32_t m, bool neg, unsigned width)
{
    std::size_t n = neg ? 2 : 1;
    for (std::uint32_t r = m; r >= Base; r /= Base) ++n;
    char* const end = out + std::max<std::size_t>(n, width);
    char* p = end;
    do {
        *--p = digit_chars[m % Base];
        m /= Base;
    } while (m != 0);
    if (neg) *--p = '-';
    while (p != out) *--p = ' ';
    return end;
}

// "%<width>x"
constexpr char* put_hex(char* out, std::uint32_t v, unsigned width) { return put_digits<16>(out, v, false, width); }

// "%<width>d"
constexpr char* put_dec(char* out, std::int32_t v, unsigned width)
{
    bool const neg = v < 0;
    return put_digits<10>(out, neg ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v), neg, width);
}

// Field f's conversion of v.
constexpr char* put_plain(char* out, Field const& f, std::int64_t v)
{
    std::int64_t const p = printed(f, v);
    if (f.conv == Conv::hex) return put_hex(out, static_cast<std::uint32_t>(p), f.width);
    return put_dec(out, static_cast<std::int32_t>(p), f.width);
}

// ---------------------------------------------------------------- tables

// The text of DecimalCount::low, two characters each: "00" to "99", the
// last two digits of 100 to 199, then " 0" to " 9", "%2d" of a count of one
// digit, whose blank falls on the last character of the text before it.
constexpr auto count_pairs = [] {
    std::array<char, 2 * 110> t{};
    for (std::int32_t i = 0; i < 100; ++i) {
        char d[3] = {};
        put_dec(d, 100 + i, 3);
        t[static_cast<std::size_t>(2 * i)] = d[1];
        t[static_cast<std::size_t>(2 * i + 1)] = d[2];
    }
    for (std::int32_t i = 0; i < 10; ++i) put_dec(t.data() + 2 * (100 + i), i, 2);
    return t;
}();

// Fields of up to 1024 values and 4 characters come from a table.
constexpr bool from_table(Field const& f) { return f.conv != Conv::count && f.hi - f.lo < 1024 && most(f) <= 4; }

// A table's entries: `stride` bytes each, the text first and blanks after it.
constexpr std::size_t stride(Field const& f) { return std::bit_ceil(most(f)); }

// ---------------------------------------------------------------- hex in a register

// The bytes of v in memory as text reads: most significant first. The one
// place that knows the host's byte order.
constexpr std::uint64_t text_order(std::uint64_t v)
{
    if constexpr (std::endian::native == std::endian::big) return v;
    v = (v & 0x00FF00FF00FF00FFu) << 8 | (v >> 8 & 0x00FF00FF00FF00FFu);
    v = (v & 0x0000FFFF0000FFFFu) << 16 | (v >> 16 & 0x0000FFFF0000FFFFu);
    return v << 32 | v >> 32;
}

// Stores the N characters held in the most significant bytes of `chars`.
template <std::size_t N>
inline void store_text(char* out, std::uint64_t chars)
{
    static_assert(N <= 8);
    std::uint64_t const t = text_order(chars);
    std::memcpy(out, &t, N);
}

constexpr std::uint64_t repeat(std::uint8_t b) { return 0x0101010101010101u * b; }

// The 8 hex digits of v, zeros included, a character a byte, the first
// digit in the most significant byte.
constexpr std::uint64_t hex8(std::uint32_t v)
{
    std::uint64_t x = v;  // digit k (from the right) goes to byte k
    x = (x | x << 16) & 0x0000FFFF0000FFFFu;
    x = (x | x << 8) & 0x00FF00FF00FF00FFu;
    x = (x | x << 4) & repeat(0x0F);
    std::uint64_t const letters = (x + repeat(6)) >> 4 & repeat(1);  // 1 in each byte holding 10 to 15
    return x + repeat('0') + letters * ('a' - '0' - 10);
}

// Hex digits of v; zero has one.
constexpr unsigned hex_digits(std::uint32_t v) { return 8u - static_cast<unsigned>(std::countl_zero(v | 1u)) / 4u; }

// The first `zeros` of 8 digit characters turned to blanks ('0' ^ 0x10 is
// ' ').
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

// A conversion's text of at most 8 characters in a register: `chars` holds
// the last 8 columns of the field, the first in its most significant byte,
// and the text is its last `len`.
struct Text8 {
    std::uint64_t chars;
    unsigned len;
};

// "%<width>x" of v.
constexpr Text8 hex_text(std::uint32_t v, unsigned width)
{
    unsigned const n = hex_digits(v);
    return {blank_zeros(hex8(v), 8 - n), std::max(n, width)};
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

// Fields whose text a register holds.
constexpr bool in_register(Field const& f)
{
    if (f.conv == Conv::count || most(f) > 8) return false;
    return f.conv == Conv::hex || (f.lo > -10000000 && f.hi < 100000000);
}
constexpr Text8 register_text(Field const& f, std::int64_t v)
{
    std::int64_t const p = printed(f, v);
    if (f.conv == Conv::hex) return hex_text(static_cast<std::uint32_t>(p), f.width);
    return dec_text(static_cast<std::int32_t>(p), f.width);
}

// Fields of 9 digits at most: the first digit, or a blank, and 8 more.
constexpr bool nine_digits(Field const& f)
{
    return f.conv == Conv::dec && f.lo >= 0 && f.hi < 1000000000 && most(f) == 9;
}
inline void put_nine_digits(char* out, std::uint32_t v)
{
    // v / 10^8 for any 32-bit v
    auto const first = static_cast<std::uint32_t>(std::uint64_t{v} * 1441151881 >> 57);
    if (first != 0) {
        out[0] = static_cast<char>('0' + first);
        store_text<8>(out + 1, dec8(v - first * 100000000) + repeat('0'));
    } else {
        out[0] = ' ';
        store_text<8>(out + 1, dec_text(static_cast<std::int32_t>(v), 8).chars);
    }
}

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
    __m128i const text = _mm_add_epi8(_mm_add_epi8(digits, _mm_set1_epi8('0')), letters);
    // Leading zeros become blanks ('0' ^ 0x10 is ' '). In each word's 64-bit
    // lane (text order is little-endian there), ~d & (d - 1) sets the bits
    // below the lowest set bit, that of the first digit that is not 0: every
    // byte before that digit, and no 0x10 bit of its own. The last digit
    // always stays.
    __m128i const before = _mm_andnot_si128(digits, _mm_sub_epi64(digits, _mm_set1_epi64x(1)));
    __m128i const blanks = _mm_and_si128(before, _mm_set1_epi64x(0x0010101010101010));
    __m128i const padded = _mm_xor_si128(text, blanks);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(a), padded);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(b), _mm_unpackhi_epi64(padded, padded));
}
#else
// The portable way: each word in a 64-bit register.
inline void put_hex8_pair(char* a, char* b, std::uint32_t x, std::uint32_t y)
{
    store_text<8>(a, hex_text(x, 8).chars);
    store_text<8>(b, hex_text(y, 8).chars);
}
#endif

// ---------------------------------------------------------------- layout

// Where everything of line F lies. Positions are in the line's skeleton: its
// text with each fixed conversion as a placeholder of its size and each
// varying one taking no room. Field F.size stands for the text after the
// last conversion.
namespace layout {

template <auto const& F>
constexpr bool varying(std::size_t i)
{
    return i < F.size && fewest(F.fields[i]) != most(F.fields[i]);
}
// Field i's text begins a segment.
template <auto const& F>
constexpr bool opens(std::size_t i)
{
    return i == 0 || varying<F>(i - 1);
}
template <auto const& F>
constexpr std::string_view text(std::size_t i)
{
    return i < F.size ? F.fields[i].before : F.end;
}
// The position of field i's text, and of its conversion.
template <auto const& F>
constexpr std::size_t text_at(std::size_t i)
{
    std::size_t p = 0;
    for (std::size_t k = 0; k < i; ++k) p += text<F>(k).size() + (varying<F>(k) ? 0 : most(F.fields[k]));
    return p;
}
template <auto const& F>
constexpr std::size_t conv_at(std::size_t i)
{
    return text_at<F>(i) + text<F>(i).size();
}
template <auto const& F>
constexpr std::size_t size = text_at<F>(F.size) + F.end.size();

// The varying conversion that ends field i's segment, or F.size.
template <auto const& F>
constexpr std::size_t segment_last(std::size_t i)
{
    while (i < F.size && !varying<F>(i)) ++i;
    return i;
}
// Where the segment that holds field i begins and ends.
template <auto const& F>
constexpr std::size_t segment_begin(std::size_t i)
{
    while (!opens<F>(i)) --i;
    return text_at<F>(i);
}
template <auto const& F>
constexpr std::size_t segment_end(std::size_t i)
{
    std::size_t const last = segment_last<F>(i);
    return last < F.size ? conv_at<F>(last) : size<F>;
}
// Field i's conversion from the start of its segment.
template <auto const& F>
constexpr std::size_t offset(std::size_t i)
{
    return conv_at<F>(i) - segment_begin<F>(i);
}

template <auto const& F>
struct Skeleton {
    std::array<char, size<F>> c{};
    std::array<bool, size<F>> is_text{};
};
template <auto const& F>
constexpr Skeleton<F> skeleton = [] {
    Skeleton<F> s;
    for (std::size_t i = 0; i <= F.size; ++i) {
        std::size_t const at = text_at<F>(i);
        for (std::size_t k = 0; k < text<F>(i).size(); ++k) {
            s.c[at + k] = text<F>(i)[k];
            s.is_text[at + k] = true;
        }
    }
    return s;
}();

// Overshoot budgets. A fixed conversion i may store `bytes` from its start
// when all of them past its text are blanks or later placeholders of its
// own segment.
template <auto const& F>
constexpr bool blanks_after(std::size_t i, std::size_t bytes)
{
    for (std::size_t k = conv_at<F>(i) + most(F.fields[i]); k < conv_at<F>(i) + bytes; ++k)
        if (k >= segment_end<F>(i) || (skeleton<F>.is_text[k] && skeleton<F>.c[k] != ' ')) return false;
    return true;
}
// A varying conversion i may store this many bytes past its text: the next
// segment is copied over them, and then the next varying conversion writes
// at least its fewest characters.
template <auto const& F>
constexpr std::size_t room_after(std::size_t i)
{
    std::size_t const last = segment_last<F>(i + 1);
    return segment_end<F>(i + 1) - text_at<F>(i + 1) + (last < F.size ? fewest(F.fields[last]) : 0);
}
// The bytes past its text that a varying conversion's fast write stores:
// a whole DecimalCount::lead after one digit, a whole table entry after
// the shortest text, all 8 bytes of a register after its shortest text.
template <auto const& F>
constexpr std::size_t overshoot(std::size_t i)
{
    Field const& f = F.fields[i];
    if (f.conv == Conv::count) return sizeof(DecimalCount::lead) - 1;
    if (from_table(f)) return stride(f) - fewest(f);
    if (in_register(f)) return 8 - fewest(f);
    return 0;  // written by the plain conversions, exactly
}
// Whether a varying conversion's fast write fits its room; where it does
// not, the exact write is taken.
template <auto const& F>
constexpr bool fits(std::size_t i)
{
    return overshoot<F>(i) <= room_after<F>(i);
}
// Every varying conversion of line F takes its fast write.
template <auto const& F>
constexpr bool all_fit()
{
    for (std::size_t i = 0; i < F.size; ++i)
        if (varying<F>(i) && !fits<F>(i)) return false;
    return true;
}

// Two fixed 8-digit hex conversions side by side are made together.
template <auto const& F>
constexpr bool fixed_hex8(std::size_t i)
{
    return i < F.size && F.fields[i].conv == Conv::hex && !varying<F>(i) && most(F.fields[i]) == 8;
}
template <auto const& F>
constexpr bool pair_first(std::size_t i)
{
    return fixed_hex8<F>(i) && fixed_hex8<F>(i + 1) && !(i > 0 && pair_first<F>(i - 1));
}
template <auto const& F>
constexpr bool pair_second(std::size_t i)
{
    return i > 0 && pair_first<F>(i - 1);
}

// The values at which a varying table field takes one character more.
template <auto const& F, std::size_t I>
constexpr auto growth = [] {
    constexpr Field f = F.fields[I];
    struct {
        std::array<std::int64_t, 8> at{};
        std::size_t n = 0;
    } g;
    for (std::int64_t v = f.lo + 1; v <= f.hi; ++v)
        if (chars(f, v) > chars(f, v - 1)) g.at[g.n++] = v;
    return g;
}();

// Fields that print alike share one table.
constexpr bool alike(Field const& a, Field const& b)
{
    return a.conv == b.conv && a.width == b.width && a.lo == b.lo && a.hi == b.hi && a.mask == b.mask;
}

// The tables of all of line F's small fields in one flat array, so that one
// base address serves them all: field i's from table_at(i), its entry for v
// at (v - lo) * stride further on. The tables start at byte 1, so that no offset is a multiple of an entry's
// size: an entry is then reached as the offset plus the scaled index, one
// address, where a compiler would otherwise add the offset to the index.
template <auto const& F>
constexpr std::size_t table_at(std::size_t i)
{
    std::size_t p = 1;
    for (std::size_t k = 0; k < F.size; ++k) {
        Field const& f = F.fields[k];
        bool first = from_table(f);
        for (std::size_t j = 0; j < k; ++j) first = first && !alike(F.fields[j], f);
        if (!first) continue;
        if (i < F.size && alike(f, F.fields[i])) return p;
        p += static_cast<std::size_t>(f.hi - f.lo + 1) * stride(f);
    }
    return p;
}
template <auto const& F>
constexpr auto tables = [] {
    std::array<char, table_at<F>(F.size)> t{};
    for (Field const& f : F.fields) {
        if (!from_table(f)) continue;
        std::size_t const at = table_at<F>(static_cast<std::size_t>(&f - F.fields.data())), step = stride(f);
        for (std::int64_t v = f.lo; v <= f.hi; ++v) {
            char* const entry = t.data() + at + static_cast<std::size_t>(v - f.lo) * step;
            char* p = put_plain(entry, f, v);
            while (p != entry + step) *p++ = ' ';
        }
    }
    return t;
}();
template <auto const& F, std::size_t I>
inline char const* table_entry(std::int64_t v)
{
    constexpr Field f = F.fields[I];
    constexpr std::size_t at = table_at<F>(I), step = stride(f);
    return tables<F>.data() + at + std::size_t{static_cast<std::uint32_t>(v - f.lo)} * step;
}

// A segment of blanks alone that the varying conversion before it already
// covers with the blanks after its table text.
template <auto const& F>
constexpr bool covered(std::size_t i)
{
    if (!opens<F>(i) || i == 0 || !from_table(F.fields[i - 1])) return false;
    for (std::size_t k = text_at<F>(i); k < segment_end<F>(i); ++k)
        if (!skeleton<F>.is_text[k] || skeleton<F>.c[k] != ' ') return false;
    return segment_end<F>(i) - text_at<F>(i) <= stride(F.fields[i - 1]) - most(F.fields[i - 1]);
}

}  // namespace layout

// ---------------------------------------------------------------- conversions

template <auto const& F, std::size_t I, typename Values>
inline void put_fixed(char* seg, Values const& v)
{
    constexpr Field f = F.fields[I];
    constexpr std::size_t len = most(f), step = stride(f);
    constexpr std::size_t offset = layout::offset<F>(I);
    char* const at = seg + offset;
    if constexpr (layout::pair_second<F>(I)) {
        // written with the one before
    } else if constexpr (layout::pair_first<F>(I)) {
        constexpr std::size_t next = layout::offset<F>(I + 1);
        put_hex8_pair(at, seg + next, std::get<I>(v), std::get<I + 1>(v));
    } else if constexpr (from_table(f)) {
        char const* const entry = layout::table_entry<F, I>(std::get<I>(v));
        if constexpr (layout::blanks_after<F>(I, step))
            std::memcpy(at, entry, step);  // the entry's blanks over the segment's
        else
            std::memcpy(at, entry, len);
    } else if constexpr (in_register(f)) {
        store_text<len>(at, register_text(f, std::get<I>(v)).chars << (8 * (8 - len)));
    } else if constexpr (nine_digits(f)) {
        put_nine_digits(at, static_cast<std::uint32_t>(std::get<I>(v)));
    } else {
        put_plain(at, f, std::get<I>(v));
    }
}

template <auto const& F, std::size_t I, typename Values>
inline char* put_varying(char* seg, Values const& v)
{
    constexpr Field f = F.fields[I];
    constexpr std::size_t least = fewest(f), step = stride(f);
    constexpr bool fast = layout::fits<F>(I);
    constexpr std::size_t offset = layout::offset<F>(I);
    char* const at = seg + offset;
    if constexpr (f.conv == Conv::count) {
        // A count of one digit writes its pair from the column before it.
        static_assert(f.before.ends_with(' '), "a count's pair may start with the blank before it");
        DecimalCount const& c = std::get<I>(v);
        if constexpr (fast)
            std::memcpy(at, c.lead, sizeof c.lead);
        else
            std::memcpy(at, c.lead, c.len - std::min<std::size_t>(c.len, 2));
        std::memcpy(at + c.len - 2, count_pairs.data() + 2 * std::size_t{c.low}, 2);
        return at + c.len;
    } else if constexpr (from_table(f)) {
        static_assert(f.lo >= 0, "a varying table field grows with its value");
        constexpr auto const& g = layout::growth<F, I>;
        std::int64_t const x = std::get<I>(v);
        std::int64_t len = static_cast<std::int64_t>(least + g.n);
        for (std::size_t k = 0; k < g.n; ++k) len += (x - g.at[k]) >> 63;  // less 1 below each step
        char const* const entry = layout::table_entry<F, I>(x);
        if constexpr (fast)
            std::memcpy(at, entry, step);
        else
            std::memcpy(at, entry, static_cast<std::size_t>(len));
        return at + len;
    } else if constexpr (in_register(f) && fast) {
        Text8 const t = register_text(f, std::get<I>(v));
        store_text<8>(at, t.chars << (8 * (8 - t.len)));
        return at + t.len;
    } else {
        return put_plain(at, f, std::get<I>(v));
    }
}

// N bytes in moves of 16, the last one overlapping the one before: a
// sequence of vector moves, which a memcpy of this size need not become.
template <std::size_t N>
inline void copy_text(char* out, char const* text)
{
    constexpr std::size_t rest = N % 16;
    if constexpr (N < 16 || rest == 1 || rest == 2 || rest == 4) {
        // a short rest is one store of its bytes
        [&]<std::size_t... K>(std::index_sequence<K...>) { (std::memcpy(out + 16 * K, text + 16 * K, 16), ...); }
        (std::make_index_sequence<N / 16>{});
        std::memcpy(out + N - rest, text + N - rest, rest);
    } else {
        [&]<std::size_t... K>(std::index_sequence<K...>)
        {
            (std::memcpy(out + std::min(16 * K, N - 16), text + std::min(16 * K, N - 16), 16), ...);
        }
        (std::make_index_sequence<(N + 15) / 16>{});
    }
}

template <auto const& F, std::size_t I, typename Values>
inline void put_field(char*& seg, Values const& v)
{
    if constexpr (layout::opens<F>(I) && !layout::covered<F>(I)) {
        constexpr std::size_t begin = layout::text_at<F>(I);
        copy_text<layout::segment_end<F>(I) - begin>(seg, layout::skeleton<F>.c.data() + begin);
    }
    if constexpr (I < F.size) {
        if constexpr (layout::varying<F>(I))
            seg = put_varying<F, I>(seg, v);
        else
            put_fixed<F, I>(seg, v);
    }
}

// Line F of the values of its conversions, in order.
template <auto const& F, typename... V>
inline char* put_line(char* out, V const&... values)
{
    static_assert(sizeof...(V) == F.size);
    auto const v = std::forward_as_tuple(values...);
    char* seg = out;
    [&]<std::size_t... I>(std::index_sequence<I...>) { (put_field<F, I>(seg, v), ...); }
    (std::make_index_sequence<F.size + 1>{});
    constexpr std::size_t last = layout::size<F> - layout::segment_begin<F>(F.size);
    return seg + last;
}

}  // namespace

// The report lines are made at every packet: each of their writes fits its
// overshoot budget. The sync-error line, made once, writes exactly.
static_assert(layout::all_fit<line::event>() && layout::all_fit<line::elapsed_time>() &&
              layout::all_fit<line::horiz_bed_pos>() && layout::all_fit<line::lost_event_tally>());

char* put_event_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, EventFields const& f)
{
    return put_line<line::event>(out, pkt_cnt, p.ew2, p.ew1, f.ax, f.bx, f.xe, f.ay, f.by, f.ae, f.be, f.tof, f.tof,
                                 f.prompt);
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

char* put_sync_error_line(char* out, DecimalCount const& pkt_cnt, Packet64 p)
{
    return put_line<line::sync_error>(out, pkt_cnt, p.ew1, p.ew2);
}

}  // namespace pkt64::dump
