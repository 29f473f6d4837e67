#include "dump_line.h"

#include <array>
#include <bit>
#include <cstring>

// How the lines are made fast: no format string is parsed at run time; the
// fixed pieces are copied with moves of known size; a word goes to hex as
// four table lookups of two digits, assembled and blank-padded in one 64-bit
// register; small decimals come from tables of ready-made right-aligned
// text. Several of these write a few bytes beyond the text they stand for
// ("overshoot"); the next piece of the same line always overwrites them, so
// no byte past the returned end is touched.

namespace pkt64::dump {
namespace {

// ---------------------------------------------------------------- tables

constexpr char hex_digits[] = "0123456789abcdef";

// Entries of 4 bytes: a value's text right-aligned in the first 3 (or 4)
// characters, and spare bytes at the end of a table so that 4 bytes can be
// moved from any offset into its last entry.
struct Text4 {
    char c[4];
};

// Entry v, v below 1000: v in decimal right-aligned in 3 characters.
constexpr auto dec3_table = [] {
    std::array<Text4, 1000 + 1> t{};
    for (unsigned v = 0; v < 1000; ++v) {
        t[v].c[0] = v >= 100 ? static_cast<char>('0' + v / 100) : ' ';
        t[v].c[1] = v >= 10 ? static_cast<char>('0' + v / 10 % 10) : ' ';
        t[v].c[2] = static_cast<char>('0' + v % 10);
    }
    return t;
}();

// Entry tof + 256, tof from -256 to 255: "%4d" of tof, which is always 4 wide.
constexpr auto tof_dec_table = [] {
    std::array<Text4, 512> t{};
    for (int v = -256; v < 256; ++v) {
        char* c = t[static_cast<std::size_t>(v + 256)].c;
        unsigned m = static_cast<unsigned>(v < 0 ? -v : v);
        int i = 3;
        do {
            c[i--] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m != 0);
        if (v < 0) c[i--] = '-';
        while (i >= 0) c[i--] = ' ';
    }
    return t;
}();

// Entry b, a 9-bit tof pattern: "%3x" of b, which is always 3 wide.
constexpr auto tof_hex_table = [] {
    std::array<Text4, 512> t{};
    for (unsigned b = 0; b < 512; ++b) {
        t[b].c[0] = b >= 0x100 ? hex_digits[b >> 8] : ' ';
        t[b].c[1] = b >= 0x10 ? hex_digits[b >> 4 & 0xF] : ' ';
        t[b].c[2] = hex_digits[b & 0xF];
    }
    return t;
}();

constexpr char two_digits[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                              "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                              "8081828384858687888990919293949596979899";

// ---------------------------------------------------------------- pieces

template <std::size_t N>
inline char* put(char* out, std::string_view const (&pieces)[N], std::size_t i)
{
    std::memcpy(out, pieces[i].data(), pieces[i].size());
    return out + pieces[i].size();
}

// The count's digits in one fixed move of the whole array (overshoot).
inline char* put_count(char* out, DecimalCount const& c)
{
    std::memcpy(out, c.digits, sizeof c.digits);
    return out + c.len;
}

// ---------------------------------------------------------------- hex

constexpr std::uint64_t repeat(std::uint8_t b) { return 0x0101010101010101u * b; }

// Entry b: the two hex digits of byte b, the high one first in memory.
constexpr auto hex2_table = [] {
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        auto const hi = static_cast<unsigned char>(hex_digits[b >> 4]);
        auto const lo = static_cast<unsigned char>(hex_digits[b & 0xF]);
        t[b] = static_cast<std::uint16_t>(std::endian::native == std::endian::little ? lo << 8 | hi : hi << 8 | lo);
    }
    return t;
}();

// The 8 hex digits of v, zeros included, as 8 characters in memory order
// (most significant digit first) in one 64-bit value.
inline std::uint64_t hex8_chars(std::uint32_t v)
{
    std::uint64_t const b3 = hex2_table[v >> 24], b2 = hex2_table[v >> 16 & 0xFF];
    std::uint64_t const b1 = hex2_table[v >> 8 & 0xFF], b0 = hex2_table[v & 0xFF];
    if constexpr (std::endian::native == std::endian::little)
        return b3 | b2 << 16 | b1 << 32 | b0 << 48;
    else
        return b3 << 48 | b2 << 32 | b1 << 16 | b0;
}

// Drops the first k characters of an 8-character value (k < 8).
inline std::uint64_t drop_front(std::uint64_t chars, unsigned k)
{
    if constexpr (std::endian::native == std::endian::little)
        return chars >> (8 * k);
    else
        return chars << (8 * k);
}

// Entry k: the bits that turn the first k characters of an 8-character
// value from '0' into ' ' ('0' ^ 0x10 is ' ').
constexpr auto blank_front_table = [] {
    std::array<std::uint64_t, 8> t{};
    for (unsigned k = 0; k < 8; ++k) {
        std::uint64_t const front = std::endian::native == std::endian::little ? ~(~std::uint64_t{0} << (8 * k))
                                                                               : ~(~std::uint64_t{0} >> (8 * k));
        t[k] = repeat(0x10) & front;
    }
    return t;
}();

// Hex digits of v; zero has one.
inline unsigned hex_len(std::uint32_t v) { return 8u - static_cast<unsigned>(std::countl_zero(v | 1u)) / 4u; }

// "%<width>x" for width 1 to 8: the last max(width, digits) characters of
// the blank-padded 8-character text, moved as 8 bytes (overshoot).
inline char* put_hex_upto8(char* out, std::uint32_t v, unsigned width)
{
    unsigned const n = hex_len(v);
    unsigned const len = n > width ? n : width;
    std::uint64_t const chars = drop_front(hex8_chars(v) ^ blank_front_table[8 - n], 8 - len);
    std::memcpy(out, &chars, 8);
    return out + len;
}

// "%<width>x" of any value, writing nothing past its text.
inline char* put_hex(char* out, std::uint32_t v, unsigned width)
{
    unsigned const n = hex_len(v);
    while (width > n) {
        *out++ = ' ';
        --width;
    }
    char* p = out + n;
    do {
        *--p = hex_digits[v & 0xFu];
        v >>= 4;
    } while (v != 0);
    return out + n;
}

// ---------------------------------------------------------------- decimal

constexpr unsigned dec_len(std::uint32_t v)
{
    unsigned n = 1;
    while (v >= 100) {
        v /= 100;
        n += 2;
    }
    return v >= 10 ? n + 1 : n;
}

// "%<width>d" of a signed 32-bit value, writing nothing past its text.
inline char* put_dec(char* out, std::int32_t v, unsigned width)
{
    bool const neg = v < 0;
    std::uint32_t m = neg ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    unsigned const n = dec_len(m);
    for (unsigned len = n + (neg ? 1u : 0u); len < width; ++len) *out++ = ' ';
    if (neg) *out++ = '-';
    char* p = out + n;
    while (m >= 100) {
        p -= 2;
        std::memcpy(p, two_digits + 2 * (m % 100), 2);
        m /= 100;
    }
    if (m >= 10) {
        p -= 2;
        std::memcpy(p, two_digits + 2 * m, 2);
    } else {
        *--p = static_cast<char>('0' + m);
    }
    return out + n;
}

// "%<width>d" of a decoded unsigned field: printf takes it as an int.
inline char* put_dec(char* out, std::uint32_t v, unsigned width)
{
    return put_dec(out, static_cast<std::int32_t>(v), width);
}

// "%2d" of v below 1000, from the table (overshoot).
inline char* put_dec2(char* out, std::uint32_t v)
{
    unsigned const wide = v >= 100 ? 1u : 0u;
    // 4 bytes from inside entry v, into the next one: the table's bytes as one array.
    std::memcpy(out, reinterpret_cast<char const*>(dec3_table.data()) + 4 * v + 1 - wide, 4);
    return out + 2 + wide;
}

// "%3d" of v below 1000: always exactly 3 characters (overshoot).
inline char* put_dec3(char* out, std::uint32_t v)
{
    std::memcpy(out, dec3_table[v].c, 4);
    return out + 3;
}

// A 4-byte table entry of which the first `len` characters are the text.
inline char* put_text4(char* out, Text4 const& e, unsigned len)
{
    std::memcpy(out, e.c, 4);
    return out + len;
}

// ---------------------------------------------------------------- lines

// pkt_cnt and the two words, ew2 first, as every report line begins. "%8x"
// of a 32-bit value is always exactly 8 characters.
template <std::size_t N>
inline char* put_head(char* out, std::string_view const (&s)[N], DecimalCount const& pkt_cnt, Packet64 p)
{
    out = put(out, s, 0);
    out = put_count(out, pkt_cnt);
    out = put(out, s, 1);
    out = put_hex_upto8(out, p.ew2, 8);
    out = put(out, s, 2);
    return put_hex_upto8(out, p.ew1, 8);
}

// The conversions of the event line's fields, two ways. Tables: for the
// values decode_event yields, with overshoot. Plain: for any other values,
// as printf would print them.
struct TableConversions {
    static char* d1(char* out, std::uint32_t v)  // the last field: no overshoot
    {
        *out = static_cast<char>('0' + v);
        return out + 1;
    }
    static char* d2(char* out, std::uint32_t v) { return put_dec2(out, v); }
    static char* d3(char* out, std::uint32_t v) { return put_dec3(out, v); }
    static char* x3(char* out, std::uint32_t v) { return put_text4(out, tof_hex_table[v], 3); }
    static char* d4(char* out, std::int32_t v)
    {
        return put_text4(out, tof_dec_table[static_cast<std::size_t>(v + 256)], 4);
    }
};

struct PlainConversions {
    static char* d1(char* out, std::uint32_t v) { return put_dec(out, v, 1); }
    static char* d2(char* out, std::uint32_t v) { return put_dec(out, v, 2); }
    static char* d3(char* out, std::uint32_t v) { return put_dec(out, v, 3); }
    static char* x3(char* out, std::uint32_t v) { return put_hex(out, v, 3); }
    static char* d4(char* out, std::int32_t v) { return put_dec(out, v, 4); }
};

// True when every field lies where decode_event puts it, so that the tables
// cover it.
inline bool in_table_ranges(EventFields const& f, std::uint32_t tof_bits)
{
    return (f.ax | f.bx | f.xe | f.ay | f.by | f.ae | f.be) < 1000 && f.prompt < 10 && tof_bits < 0x200 &&
           f.tof >= -256 && f.tof < 256;
}

// Everything after the two words.
template <typename C>
inline char* put_event_fields(char* out, EventFields const& f, std::uint32_t tof_bits)
{
    auto const& s = piece::event;
    out = put(out, s, 3);
    out = C::d2(out, f.ax);
    out = put(out, s, 4);
    out = C::d2(out, f.bx);
    out = put(out, s, 5);
    out = C::d3(out, f.xe);
    out = put(out, s, 6);
    out = C::d2(out, f.ay);
    out = put(out, s, 7);
    out = C::d2(out, f.by);
    out = put(out, s, 8);
    out = C::d3(out, f.ae);
    out = put(out, s, 9);
    out = C::d3(out, f.be);
    out = put(out, s, 10);
    out = C::x3(out, tof_bits);
    out = put(out, s, 11);
    out = C::d4(out, f.tof);
    out = put(out, s, 12);
    out = C::d1(out, f.prompt);
    return put(out, s, 13);
}

}  // namespace

char* put_event_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, EventFields const& f, std::uint32_t tof_bits)
{
    out = put_head(out, piece::event, pkt_cnt, p);
    return in_table_ranges(f, tof_bits) ? put_event_fields<TableConversions>(out, f, tof_bits)
                                        : put_event_fields<PlainConversions>(out, f, tof_bits);
}

char* put_elapsed_time_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t ms)
{
    auto const& s = piece::elapsed_time;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s, 3);
    out = put_hex_upto8(out, ms, 7);
    out = put(out, s, 4);
    out = put_dec(out, ms, 9);
    return put(out, s, 5);
}

char* put_horiz_bed_pos_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, HorizBedPos v)
{
    auto const& s = piece::horiz_bed_pos;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s, 3);
    out = put_hex_upto8(out, v.hbp, 6);
    out = put(out, s, 4);
    out = put_dec(out, v.hbp_se, 8);
    return put(out, s, 5);
}

char* put_lost_event_tally_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t lost)
{
    auto const& s = piece::lost_event_tally;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s, 3);
    out = put_dec(out, lost, 7);
    return put(out, s, 4);
}

char* put_sync_error_line(char* out, DecimalCount const& pkt_cnt, Packet64 p)
{
    // Printed once per run: the plain conversions, which write no overshoot.
    auto const& s = piece::sync_error;
    out = put(out, s, 0);
    std::memcpy(out, pkt_cnt.digits, pkt_cnt.len);
    out += pkt_cnt.len;
    out = put(out, s, 1);
    out = put_hex(out, p.ew1, 0);
    out = put(out, s, 2);
    out = put_hex(out, p.ew2, 0);
    return put(out, s, 3);
}

}  // namespace pkt64::dump
