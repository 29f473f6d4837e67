// The report lines of pkt64dump, one function per line kind. Each line's
// format is stated once, below, as a LineFormat: its fixed pieces and its
// conversions in order, each with its kind, its printf field width and the
// values it is given. The writers, each line's largest size and
// max_line_size all follow from these descriptions.
//
// A conversion prints what printf prints for it: "%Nx" lower-case hex, "%Nd"
// signed decimal, both right-aligned in at least N columns with blanks, a
// wider value taking the room it needs; the count prints in decimal with no
// padding. The functions take decoded values (each within the bounds its
// line states) and know nothing of bit positions. Each writes at `out`,
// which must have room for max_line_size bytes, touches nothing past the
// newline, and returns one past it. The packet count comes as text (see
// DecimalCount), which a reader steps far more cheaply than it could print a
// 64-bit number.
#ifndef PKT64_READER_DUMP_LINE_H
#define PKT64_READER_DUMP_LINE_H

#include <pkt64/pkt64.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace pkt64::dump {

// ---------------------------------------------------------------- count

// A count of at most 2^64 - 1 held as its decimal digits. The last two
// digits, those that change at every step, are kept apart from the others
// as the number of their text in a table of pairs (the writers'). A
// reader can then go through a run of up to a hundred counts by adding 1 to
// `low` alone, with no test at each step (steps_in_low gives the run's
// length), and carry into the other digits once at the run's end (settle):
// a carry out of the last digit alone, once in ten steps, would be a branch
// that a predictor gets wrong. And a line can copy `lead` in one fixed-size
// move that no narrow store to the same bytes has just preceded (such a
// reload waits for the store to drain).
struct DecimalCount {
    static constexpr std::size_t max_digits = std::numeric_limits<std::uint64_t>::digits10 + 1;
    char lead[max_digits];  // digits 0 .. len-3, left-aligned; the rest is room for the move
    std::uint8_t low;       // the pair of digits len-2 and len-1: 0 .. 99; below 10, 100 + the digit
    std::uint8_t low_end;   // where `low` carries: 100; below 10, 110
    std::size_t len;        // 1 .. max_digits
};

constexpr DecimalCount make_count(std::uint64_t v)
{
    DecimalCount c{};
    if (v < 10) {
        c.low = static_cast<std::uint8_t>(100 + v);
        c.low_end = 110;
        c.len = 1;
        return c;
    }
    c.low = static_cast<std::uint8_t>(v % 100);
    c.low_end = 100;
    char rev[DecimalCount::max_digits] = {};
    std::size_t n = 0;
    for (std::uint64_t h = v / 100; h != 0; h /= 10) rev[n++] = static_cast<char>('0' + h % 10);
    for (std::size_t i = 0; i < n; ++i) c.lead[i] = rev[n - 1 - i];
    c.len = n + 2;
    return c;
}

// The values the count takes, its own included, before its next carry:
// values that differ from it in `low` alone.
constexpr std::size_t steps_in_low(DecimalCount const& c) { return std::size_t{c.low_end} - c.low; }

// Adds 1 to `low` alone, which makes the count's next value while
// steps_in_low was more than 1; at 1 it leaves the carry to settle.
constexpr void step_low(DecimalCount& c) { ++c.low; }

// Completes a carry that step_low left due.
constexpr void settle(DecimalCount& c)
{
    if (c.low != c.low_end) return;
    if (c.len == 1) {  // 9 becomes 10
        c.low = 10;
        c.low_end = 100;
        c.len = 2;
        return;
    }
    c.low = 0;
    for (std::size_t i = c.len - 2; i-- > 0;) {
        if (c.lead[i] != '9') {
            ++c.lead[i];
            return;
        }
        c.lead[i] = '0';
    }
    // All nines, or no digits before the pair: a 1, then zeros.
    c.lead[c.len - 2] = '0';
    c.lead[0] = '1';
    ++c.len;
}

// ---------------------------------------------------------------- line formats

enum class Conv : std::uint8_t {
    count,  // the packet count, in decimal, as wide as its digits
    hex,    // "%<width>x"
    dec,    // "%<width>d"
};

// One conversion and the fixed text before it. lo and hi bound the values
// the line is given there; a count is bounded by DecimalCount. A hex
// conversion prints the bits of `mask` of the value's 32-bit two's
// complement.
struct Field {
    std::string_view before;
    Conv conv;
    unsigned width = 0;
    std::int64_t lo = 0, hi = 0;
    std::uint32_t mask = 0xFFFFFFFF;
};

template <std::size_t N>
struct LineFormat {
    std::array<Field, N> fields;
    std::string_view end;  // the text after the last conversion
    static constexpr std::size_t size = N;
};

template <std::size_t N>
constexpr LineFormat<N> line_format(Field const (&fields)[N], std::string_view end)
{
    LineFormat<N> l{};
    for (std::size_t i = 0; i < N; ++i) l.fields[i] = fields[i];
    l.end = end;
    return l;
}

namespace line {
inline constexpr std::int64_t word = 0xFFFFFFFF;  // any 32-bit word

inline constexpr auto event = line_format(
    {
        {" EVENT: pkt_cnt: ", Conv::count},
        {" ew2 ew1(h): ", Conv::hex, 8, 0, word},
        {" ", Conv::hex, 8, 0, word},
        {" ax bx: ", Conv::dec, 2, 0, 63},
        {" ", Conv::dec, 2, 0, 63},
        {" xe ", Conv::dec, 3, 0, 255},
        {" ay by: ", Conv::dec, 2, 0, 127},
        {" ", Conv::dec, 2, 0, 127},
        {" ae,be: ", Conv::dec, 3, 0, 255},
        {" ", Conv::dec, 3, 0, 255},
        {" tof(h): ", Conv::hex, 3, -256, 255, 0x1FF},  // its 9-bit pattern
        {" tof_se(d): ", Conv::dec, 4, -256, 255},
        {" prompt: ", Conv::dec, 1, 0, 1},
    },
    "\n");

inline constexpr auto elapsed_time = line_format(
    {
        {" TAG64_ElapsedTime:    pkt_cnt: ", Conv::count},
        {" ew2 ew1(h): ", Conv::hex, 8, 0, word},
        {" ", Conv::hex, 8, 0, word},
        {" ms(h): ", Conv::hex, 7, 0, 0x1FFFFFFF},
        {" ms(d): ", Conv::dec, 9, 0, 0x1FFFFFFF},
    },
    "\n");

inline constexpr auto horiz_bed_pos = line_format(
    {
        {" TAG64_HorizBedPos:    pkt_cnt: ", Conv::count},
        {" ew2 ew1(h): ", Conv::hex, 8, 0, word},
        {" ", Conv::hex, 8, 0, word},
        {" hbp(h):   ", Conv::hex, 6, 0, 0xFFFFFF},
        {" hbp_se(d): ", Conv::dec, 8, -0x80000, 0x7FFFF},
    },
    "\n");

inline constexpr auto lost_event_tally = line_format(
    {
        {" TAG64_LostEventTally: pkt_cnt: ", Conv::count},
        {" ew2 ew1(h): ", Conv::hex, 8, 0, word},
        {" ", Conv::hex, 8, 0, word},
        {" lost(d): ", Conv::dec, 7, 0, 0xFFFFFF},
    },
    "\n");

// ew1 before ew2, unlike the report lines; any words, since it reports a
// packet that is not a well-formed one.
inline constexpr auto sync_error = line_format(
    {
        {" PACKET SYNC ERROR 64_bit_word_cnt: ", Conv::count},
        {" ew1 ew2: ", Conv::hex, 0, 0, word},
        {" ", Conv::hex, 0, 0, word},
    },
    "\n");
}  // namespace line

// ---------------------------------------------------------------- sizes

// The number a conversion of v prints: a hex one its masked bits, a decimal
// one the signed 32-bit value, as printf takes an int.
constexpr std::int64_t printed(Field const& f, std::int64_t v)
{
    if (f.conv == Conv::hex) return static_cast<std::uint32_t>(v) & f.mask;
    return static_cast<std::int32_t>(v);
}

// Characters of a conversion printing the number p.
constexpr std::size_t chars_of(Field const& f, std::int64_t p)
{
    std::uint64_t m = p < 0 ? 0 - static_cast<std::uint64_t>(p) : static_cast<std::uint64_t>(p);
    unsigned const base = f.conv == Conv::hex ? 16 : 10;
    std::size_t n = p < 0 ? 2 : 1;
    while (m >= base) {
        m /= base;
        ++n;
    }
    return std::max<std::size_t>(n, f.width);
}
// Characters of field f's conversion of v.
constexpr std::size_t chars(Field const& f, std::int64_t v) { return chars_of(f, printed(f, v)); }

// The least and the greatest number a field prints: its bounds, or for a
// hex field whose mask wraps them, everything the mask lets through.
struct Printed {
    std::int64_t lo, hi;
};
constexpr Printed printed_range(Field const& f)
{
    std::int64_t const a = printed(f, f.lo), b = printed(f, f.hi);
    if (f.conv == Conv::hex && (f.hi - f.lo >= std::int64_t{f.mask} || a > b)) return {0, f.mask};
    return {a, b};
}

// The fewest and the most characters a field's conversion prints. The
// characters grow with the distance from zero on either side.
constexpr std::size_t fewest(Field const& f)
{
    if (f.conv == Conv::count) return 1;
    Printed const r = printed_range(f);
    return chars_of(f, r.lo > 0 ? r.lo : r.hi < 0 ? r.hi : 0);
}
constexpr std::size_t most(Field const& f)
{
    if (f.conv == Conv::count) return DecimalCount::max_digits;
    Printed const r = printed_range(f);
    return std::max(chars_of(f, r.lo), chars_of(f, r.hi));
}

// The fixed text of a line: its pieces.
template <std::size_t N>
constexpr std::size_t text_size(LineFormat<N> const& l)
{
    std::size_t n = l.end.size();
    for (Field const& f : l.fields) n += f.before.size();
    return n;
}
template <std::size_t N>
constexpr std::size_t shortest_line(LineFormat<N> const& l)
{
    std::size_t n = text_size(l);
    for (Field const& f : l.fields) n += fewest(f);
    return n;
}
template <std::size_t N>
constexpr std::size_t longest_line(LineFormat<N> const& l)
{
    std::size_t n = text_size(l);
    for (Field const& f : l.fields) n += most(f);
    return n;
}

// The longest line any of the functions below can write.
inline constexpr std::size_t max_line_size =
    std::max({longest_line(line::event), longest_line(line::elapsed_time), longest_line(line::horiz_bed_pos),
              longest_line(line::lost_event_tally), longest_line(line::sync_error)});

// ---------------------------------------------------------------- writers

// The event line; tof is printed twice, its 9-bit pattern under "tof(h)" and
// its signed value under "tof_se(d)".
char* put_event_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, EventFields const& f);
char* put_elapsed_time_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t ms);
char* put_horiz_bed_pos_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, HorizBedPos v);
char* put_lost_event_tally_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t lost);
char* put_sync_error_line(char* out, DecimalCount const& pkt_cnt, Packet64 p);

}  // namespace pkt64::dump

#endif  // PKT64_READER_DUMP_LINE_H
