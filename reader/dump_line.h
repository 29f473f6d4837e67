// The report lines of pkt64dump, one function per line kind, each writing
// exactly what printf would make of the line's format string:
//
//   " EVENT: pkt_cnt: %I64d ew2 ew1(h): %8x %8x ax bx: %2d %2d xe %3d"
//       " ay by: %2d %2d ae,be: %3d %3d tof(h): %3x tof_se(d): %4d prompt: %1d\n"
//   " TAG64_ElapsedTime:    pkt_cnt: %I64d ew2 ew1(h): %8x %8x ms(h): %7x ms(d): %9d\n"
//   " TAG64_HorizBedPos:    pkt_cnt: %I64d ew2 ew1(h): %8x %8x hbp(h):   %6x hbp_se(d): %8d\n"
//   " TAG64_LostEventTally: pkt_cnt: %I64d ew2 ew1(h): %8x %8x lost(d): %7d\n"
//   " PACKET SYNC ERROR 64_bit_word_cnt: %I64d ew1 ew2: %x %x\n"
//
// %Nx is lower-case hex, %Nd signed decimal, both right-aligned in at least
// N columns with blanks; a wider value takes the room it needs. The functions
// take decoded values and know nothing of bit positions. Each writes at
// `out`, which must have room for max_line_size bytes, and returns one past
// the newline. The packet count comes as text (see DecimalCount), which a
// reader steps far more cheaply than it could print a 64-bit number.
//
// Decoded fields always lie in their ranges, and the event line has a fast
// path for them; any other value still prints exactly as printf would.
#ifndef PKT64_READER_DUMP_LINE_H
#define PKT64_READER_DUMP_LINE_H

#include <pkt64/pkt64.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace pkt64::dump {

// A count of at most 2^64 - 1 held as its decimal digits, left-aligned in
// `digits`, which has room to spare so that a line can copy it in one
// fixed-size move.
struct DecimalCount {
    static constexpr std::size_t max_digits = std::numeric_limits<std::uint64_t>::digits10 + 1;
    char digits[max_digits + 4];
    std::size_t len;
};

constexpr DecimalCount make_count(std::uint64_t v)
{
    DecimalCount c{};
    char rev[DecimalCount::max_digits] = {};
    do {
        rev[c.len++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (std::size_t i = 0; i < c.len; ++i) c.digits[i] = rev[c.len - 1 - i];
    return c;
}

// Adds 1. Touches one digit nine times out of ten.
constexpr void step(DecimalCount& c)
{
    for (std::size_t i = c.len; i-- > 0;) {
        if (c.digits[i] != '9') {
            ++c.digits[i];
            return;
        }
        c.digits[i] = '0';
    }
    // All nines: one digit more, a 1 followed by zeros.
    c.digits[c.len++] = '0';
    c.digits[0] = '1';
}

constexpr std::string_view text(DecimalCount const& c) { return {c.digits, c.len}; }

// The fixed pieces of each line, in order. The conversions stand between them.
namespace piece {
inline constexpr std::string_view event[] = {
    " EVENT: pkt_cnt: ", " ew2 ew1(h): ", " ",         " ax bx: ", " ", " xe ", " ay by: ", " ", " ae,be: ", " ",
    " tof(h): ",         " tof_se(d): ",  " prompt: ", "\n"};
inline constexpr std::string_view elapsed_time[] = {
    " TAG64_ElapsedTime:    pkt_cnt: ", " ew2 ew1(h): ", " ", " ms(h): ", " ms(d): ", "\n"};
inline constexpr std::string_view horiz_bed_pos[] = {
    " TAG64_HorizBedPos:    pkt_cnt: ", " ew2 ew1(h): ", " ", " hbp(h):   ", " hbp_se(d): ", "\n"};
inline constexpr std::string_view lost_event_tally[] = {" TAG64_LostEventTally: pkt_cnt: ", " ew2 ew1(h): ", " ",
                                                        " lost(d): ", "\n"};
inline constexpr std::string_view sync_error[] = {" PACKET SYNC ERROR 64_bit_word_cnt: ", " ew1 ew2: ", " ", "\n"};
}  // namespace piece

// The widest text each kind of conversion can produce, for sizing buffers.
namespace widest {
inline constexpr std::size_t count = DecimalCount::max_digits;
// A 32-bit value in hex: one digit per 4 bits.
constexpr std::size_t hex(std::size_t width)
{
    return std::max<std::size_t>(width, std::numeric_limits<std::uint32_t>::digits / 4);
}
// A signed 32-bit value in decimal: its digits and a minus sign.
constexpr std::size_t dec(std::size_t width)
{
    return std::max<std::size_t>(width, std::numeric_limits<std::int32_t>::digits10 + 2);
}
template <std::size_t N>
constexpr std::size_t pieces(std::string_view const (&p)[N])
{
    std::size_t n = 0;
    for (auto s : p) n += s.size();
    return n;
}
}  // namespace widest

inline constexpr std::size_t event_line_max = widest::pieces(piece::event) + widest::count + 2 * widest::hex(8) +
                                              2 * widest::dec(2) + widest::dec(3) + 2 * widest::dec(2) +
                                              2 * widest::dec(3) + widest::hex(3) + widest::dec(4) + widest::dec(1);
inline constexpr std::size_t elapsed_time_line_max =
    widest::pieces(piece::elapsed_time) + widest::count + 2 * widest::hex(8) + widest::hex(7) + widest::dec(9);
inline constexpr std::size_t horiz_bed_pos_line_max =
    widest::pieces(piece::horiz_bed_pos) + widest::count + 2 * widest::hex(8) + widest::hex(6) + widest::dec(8);
inline constexpr std::size_t lost_event_tally_line_max =
    widest::pieces(piece::lost_event_tally) + widest::count + 2 * widest::hex(8) + widest::dec(7);
inline constexpr std::size_t sync_error_line_max =
    widest::pieces(piece::sync_error) + widest::count + 2 * widest::hex(0);

// The longest line any of the functions below can write.
inline constexpr std::size_t max_line_size = std::max(
    {event_line_max, elapsed_time_line_max, horiz_bed_pos_line_max, lost_event_tally_line_max, sync_error_line_max});

// tof is printed twice: its 9-bit pattern under "tof(h)", the signed value
// under "tof_se(d)".
char* put_event_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, EventFields const& f, std::uint32_t tof_bits);
char* put_elapsed_time_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t ms);
char* put_horiz_bed_pos_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, HorizBedPos v);
char* put_lost_event_tally_line(char* out, DecimalCount const& pkt_cnt, Packet64 p, std::uint32_t lost);
// Prints ew1 before ew2, unlike the report lines.
char* put_sync_error_line(char* out, DecimalCount const& pkt_cnt, Packet64 p);

}  // namespace pkt64::dump

#endif  // PKT64_READER_DUMP_LINE_H
