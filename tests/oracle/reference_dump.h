// The straightforward dumper: the read loop and the printf of each line's
// format string, written as plainly as the format describes them. It is the
// oracle of the tests and fuzz targets and the yardstick of the benchmark;
// pkt64dump must print exactly what it prints.
#ifndef PKT64_TESTS_REFERENCE_DUMP_H
#define PKT64_TESTS_REFERENCE_DUMP_H

#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace pkt64::reference {

// The format strings of the lines, with the portable 64-bit conversion.
#define PKT64_REFERENCE_HEAD "pkt_cnt: %" PRIu64 " ew2 ew1(h): %8x %8x"
inline constexpr char event_fmt[] =
    " EVENT: " PKT64_REFERENCE_HEAD
    " ax bx: %2d %2d xe %3d ay by: %2d %2d ae,be: %3d %3d tof(h): %3x tof_se(d): %4d prompt: %1d\n";
inline constexpr char elapsed_time_fmt[] = " TAG64_ElapsedTime:    " PKT64_REFERENCE_HEAD " ms(h): %7x ms(d): %9d\n";
inline constexpr char horiz_bed_pos_fmt[] =
    " TAG64_HorizBedPos:    " PKT64_REFERENCE_HEAD " hbp(h):   %6x hbp_se(d): %8d\n";
inline constexpr char lost_event_tally_fmt[] = " TAG64_LostEventTally: " PKT64_REFERENCE_HEAD " lost(d): %7d\n";
inline constexpr char sync_error_fmt[] = " PACKET SYNC ERROR 64_bit_word_cnt: %" PRIu64 " ew1 ew2: %x %x\n";
#undef PKT64_REFERENCE_HEAD

// One line of each kind from the values it shows, printed with its format
// string: for tests that know the values from elsewhere (the pattern's layout
// table). The words are printed as given; hbp is the raw payload.
std::string event_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, EventFields const& f);
std::string elapsed_time_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, std::uint32_t ms);
std::string horiz_bed_pos_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, std::uint32_t hbp,
                               std::int32_t hbp_se);
std::string lost_event_tally_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, std::uint32_t lost);

// Reads `in` by 4-byte fread items and prints each line with one fprintf to
// `out`. Returns 0 at the end of the input, 1 after the sync-error line.
int dump(std::FILE* in, std::FILE* out);

}  // namespace pkt64::reference

#endif
