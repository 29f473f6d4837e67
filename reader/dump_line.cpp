#include "dump_line.h"

#include <bit>
#include <cstring>

namespace pkt64::dump {
namespace {

constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
constexpr char hex_digits[] = "0123456789abcdef";

inline char* put(char* out, std::string_view s)
{
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

// Blanks up to `width` before a value of `len` characters, as printf pads.
inline char* pad(char* out, unsigned len, unsigned width)
{
    if (len < width) {
        std::memset(out, ' ', width - len);
        out += width - len;
    }
    return out;
}

constexpr unsigned dec_len(std::uint32_t v)
{
    unsigned n = 1;
    while (v >= 100) {
        v /= 100;
        n += 2;
    }
    return v >= 10 ? n + 1 : n;
}

// The n decimal digits of v, written from the end backwards, two at a time.
inline void put_digits(char* out, std::uint32_t v, unsigned n)
{
    char* p = out + n;
    while (v >= 100) {
        unsigned const r = v % 100;
        v /= 100;
        p -= 2;
        std::memcpy(p, two_digits + 2 * r, 2);
    }
    if (v >= 10) {
        p -= 2;
        std::memcpy(p, two_digits + 2 * v, 2);
    } else {
        *--p = static_cast<char>('0' + v);
    }
}

// "%<width>d" of a signed 32-bit value.
inline char* put_dec(char* out, std::int32_t v, unsigned width)
{
    bool const neg = v < 0;
    std::uint32_t const mag = neg ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    unsigned const n = dec_len(mag);
    out = pad(out, n + (neg ? 1u : 0u), width);
    if (neg) *out++ = '-';
    put_digits(out, mag, n);
    return out + n;
}

// "%<width>d" of a decoded unsigned field: printf takes it as an int.
inline char* put_dec(char* out, std::uint32_t v, unsigned width)
{
    return put_dec(out, static_cast<std::int32_t>(v), width);
}

// "%<width>x" of a 32-bit value.
inline char* put_hex(char* out, std::uint32_t v, unsigned width)
{
    unsigned const n = v == 0 ? 1u : (35u - static_cast<unsigned>(std::countl_zero(v))) / 4u;
    out = pad(out, n, width);
    char* p = out + n;
    do {
        *--p = hex_digits[v & 0xFu];
        v >>= 4;
    } while (v != 0);
    return out + n;
}

// pkt_cnt and the two words, ew2 first, as every report line begins.
inline char* put_head(char* out, std::string_view const* pieces, std::string_view pkt_cnt, Packet64 p)
{
    out = put(out, pieces[0]);
    out = put(out, pkt_cnt);
    out = put(out, pieces[1]);
    out = put_hex(out, p.ew2, 8);
    out = put(out, pieces[2]);
    return put_hex(out, p.ew1, 8);
}

}  // namespace

char* put_event_line(char* out, std::string_view pkt_cnt, Packet64 p, EventFields const& f,
                     std::uint32_t tof_bits)
{
    auto const& s = piece::event;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s[3]);
    out = put_dec(out, f.ax, 2);
    out = put(out, s[4]);
    out = put_dec(out, f.bx, 2);
    out = put(out, s[5]);
    out = put_dec(out, f.xe, 3);
    out = put(out, s[6]);
    out = put_dec(out, f.ay, 2);
    out = put(out, s[7]);
    out = put_dec(out, f.by, 2);
    out = put(out, s[8]);
    out = put_dec(out, f.ae, 3);
    out = put(out, s[9]);
    out = put_dec(out, f.be, 3);
    out = put(out, s[10]);
    out = put_hex(out, tof_bits, 3);
    out = put(out, s[11]);
    out = put_dec(out, f.tof, 4);
    out = put(out, s[12]);
    out = put_dec(out, f.prompt, 1);
    return put(out, s[13]);
}

char* put_elapsed_time_line(char* out, std::string_view pkt_cnt, Packet64 p, std::uint32_t ms)
{
    auto const& s = piece::elapsed_time;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s[3]);
    out = put_hex(out, ms, 7);
    out = put(out, s[4]);
    out = put_dec(out, ms, 9);
    return put(out, s[5]);
}

char* put_horiz_bed_pos_line(char* out, std::string_view pkt_cnt, Packet64 p, HorizBedPos v)
{
    auto const& s = piece::horiz_bed_pos;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s[3]);
    out = put_hex(out, v.hbp, 6);
    out = put(out, s[4]);
    out = put_dec(out, v.hbp_se, 8);
    return put(out, s[5]);
}

char* put_lost_event_tally_line(char* out, std::string_view pkt_cnt, Packet64 p, std::uint32_t lost)
{
    auto const& s = piece::lost_event_tally;
    out = put_head(out, s, pkt_cnt, p);
    out = put(out, s[3]);
    out = put_dec(out, lost, 7);
    return put(out, s[4]);
}

char* put_sync_error_line(char* out, std::string_view pkt_cnt, Packet64 p)
{
    auto const& s = piece::sync_error;
    out = put(out, s[0]);
    out = put(out, pkt_cnt);
    out = put(out, s[1]);
    out = put_hex(out, p.ew1, 0);
    out = put(out, s[2]);
    out = put_hex(out, p.ew2, 0);
    return put(out, s[3]);
}

}  // namespace pkt64::dump
