// The report lines of pkt64dump, one function per line kind. Each line is
// described once, below, by its printf format string and the range of each
// value it is given; the writers (dump_line.cpp), each line's shortest and
// longest size and max_line_size all follow from these descriptions.
//
// "%Nx" prints lower-case hex, "%Nd" signed decimal, both right-aligned in
// at least N columns with blanks, a wider value taking the room it needs;
// the count ("%I64d") prints in decimal with no padding. The functions take
// decoded values within their ranges and know nothing of bit positions. Each
// writes at `out`, which must have room for max_line_size bytes, touches
// nothing past the newline, and returns one past it. The packet count comes
// as text (see DecimalCount), which a reader steps far more cheaply than it
// could print a 64-bit number.
#ifndef PKT64_DUMP_DUMP_LINE_H
#define PKT64_DUMP_DUMP_LINE_H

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
// digits, those that change at every step, are kept apart as the number of
// their text in a table of pairs (the writers'). A reader can then go
// through a run of up to a hundred counts by adding 1 to `low` alone, with
// no test at each step (steps_in_low gives the run's length), and carry into
// the other digits once at the run's end (settle): a carry out of the last
// digit alone, once in ten steps, would be a branch that a predictor gets
// wrong. And a line can copy `lead` in one fixed-size move that no narrow
// store to the same bytes has just preceded (such a reload waits for the
// store to drain).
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
    c.low = static_cast<std::uint8_t>(v < 10 ? 100 + v : v % 100);
    c.low_end = v < 10 ? 110 : 100;
    c.len = v < 10 ? 1 : 2;
    char rev[DecimalCount::max_digits] = {};
    for (std::uint64_t h = v / 100; h != 0; h /= 10) rev[c.len++ - 2] = static_cast<char>('0' + h % 10);
    for (std::size_t i = 0; i + 2 < c.len; ++i) c.lead[i] = rev[c.len - 3 - i];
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
        c = make_count(10);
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
    count,  // "%I64d": the packet count, as wide as its digits
    hex,    // "%<width>x"
    dec,    // "%<width>d"
};

// One conversion, the fixed text before it and the least and greatest value
// the line gives it (the count's are DecimalCount's).
struct Field {
    std::string_view before;
    Conv conv{};
    unsigned width = 0;
    std::int64_t lo = 0, hi = 0;
};

template <std::size_t N>
struct LineFormat {
    std::array<Field, N> fields;
    std::string_view end;  // the text after the last conversion
    static constexpr std::size_t size = N;
};

struct Range {
    std::int64_t lo, hi;
};

// The line printed by `fmt`: the count ("%I64d") first, then a "%<width>x"
// or "%<width>d" for each range, which bounds its values.
template <std::size_t N>
consteval LineFormat<N + 1> describe(std::string_view fmt, Range const (&ranges)[N])
{
    LineFormat<N + 1> l{};
    for (std::size_t i = 0; i <= N; ++i) {
        Field& f = l.fields[i];
        std::size_t const at = fmt.find('%');
        if (at == fmt.npos) throw "fewer conversions than ranges";
        f.before = fmt.substr(0, at);
        fmt.remove_prefix(at + 1);
        for (; fmt[0] >= '0' && fmt[0] <= '9'; fmt.remove_prefix(1))
            f.width = 10 * f.width + static_cast<unsigned>(fmt[0] - '0');
        f.conv = fmt.starts_with("I64d") ? Conv::count : fmt[0] == 'x' ? Conv::hex : Conv::dec;
        if ((i == 0) != (f.conv == Conv::count) || (fmt[0] != 'x' && fmt[0] != 'd' && i != 0))
            throw "the count first, then %x and %d";
        fmt.remove_prefix(i == 0 ? 4 : 1);
        if (i > 0) f.lo = ranges[i - 1].lo, f.hi = ranges[i - 1].hi;
    }
    if (fmt.find('%') != fmt.npos) throw "more conversions than ranges";
    l.end = fmt;
    return l;
}

namespace line {
inline constexpr Range word{0, 0xFFFFFFFF};  // any 32-bit word

inline constexpr auto event = describe(
    " EVENT: pkt_cnt: %I64d ew2 ew1(h): %8x %8x ax bx: %2d %2d xe %3d ay by: %2d %2d ae,be: %3d %3d"
    " tof(h): %3x tof_se(d): %4d prompt: %1d\n",
    {word, word, {0, 63}, {0, 63}, {0, 255}, {0, 127}, {0, 127}, {0, 255}, {0, 255}, {0, 0x1FF}, {-256, 255}, {0, 1}});

inline constexpr auto elapsed_time =
    describe(" TAG64_ElapsedTime:    pkt_cnt: %I64d ew2 ew1(h): %8x %8x ms(h): %7x ms(d): %9d\n",
             {word, word, {0, 0x1FFFFFFF}, {0, 0x1FFFFFFF}});

inline constexpr auto horiz_bed_pos =
    describe(" TAG64_HorizBedPos:    pkt_cnt: %I64d ew2 ew1(h): %8x %8x hbp(h):   %6x hbp_se(d): %8d\n",
             {word, word, {0, 0xFFFFFF}, {-0x80000, 0x7FFFF}});

inline constexpr auto lost_event_tally =
    describe(" TAG64_LostEventTally: pkt_cnt: %I64d ew2 ew1(h): %8x %8x lost(d): %7d\n", {word, word, {0, 0xFFFFFF}});

// ew1 before ew2, unlike the report lines; any words, since it reports a
// packet that is not a well-formed one.
inline constexpr auto sync_error = describe(" PACKET SYNC ERROR 64_bit_word_cnt: %I64d ew1 ew2: %x %x\n", {word, word});
}  // namespace line

// ---------------------------------------------------------------- sizes

// Characters of field f's conversion of v.
constexpr std::size_t chars(Field const& f, std::int64_t v)
{
    std::uint64_t const base = f.conv == Conv::hex ? 16 : 10;
    std::size_t n = v < 0 ? 2 : 1;
    for (std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v); m >= base;
         m /= base)
        ++n;
    return std::max<std::size_t>(n, f.width);
}

// The fewest and the most characters a field prints: at its value nearest
// zero, and at one of its bounds.
constexpr std::size_t fewest(Field const& f)
{
    return f.conv == Conv::count ? 1 : chars(f, std::clamp<std::int64_t>(0, f.lo, f.hi));
}
constexpr std::size_t most(Field const& f)
{
    return f.conv == Conv::count ? DecimalCount::max_digits : std::max(chars(f, f.lo), chars(f, f.hi));
}

template <std::size_t N>
constexpr std::size_t shortest_line(LineFormat<N> const& l)
{
    std::size_t n = l.end.size();
    for (Field const& f : l.fields) n += f.before.size() + fewest(f);
    return n;
}
template <std::size_t N>
constexpr std::size_t longest_line(LineFormat<N> const& l)
{
    std::size_t n = l.end.size();
    for (Field const& f : l.fields) n += f.before.size() + most(f);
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

#endif  // PKT64_DUMP_DUMP_LINE_H
