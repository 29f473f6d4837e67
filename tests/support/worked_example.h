// The dump's worked example in doc/format.md: seven packets, the last out
// of sync, and the six lines they make.
#ifndef PKT64_TESTS_WORKED_EXAMPLE_H
#define PKT64_TESTS_WORKED_EXAMPLE_H

#include "run.h"

#include <string>
#include <vector>

namespace pkt64::test {

// Pairs input packets with the exact text expected for them. Each entry is ew1 then ew2, while the
// EVENT and TAG64 lines print ew2 first. The last entry is the first with its words swapped.
inline std::vector<Words> const example = {{0x00010000, 0xc0000000}, {0x3ffdcfa7, 0x9e0000c5}, {0x4000ffff, 0x80009fff},
                                           {0x40000000, 0x80000000}, {0x40000000, 0x8000c408}, {0x4000ffff, 0x8000bc0f},
                                           {0xc0000000, 0x00010000}};
// Must stay defined above example_out, whose initializer reads it.
inline std::string const event1 =
    " EVENT: pkt_cnt: 1 ew2 ew1(h): c0000000    10000 ax bx:  0  0 xe   1 ay by:  0  0 ae,be:   0   0 tof(h):   0 tof_se(d):    0 prompt: 1\n";
// The count here is 6 for the seventh packet, so it starts from zero, unlike pkt_cnt, and ew1 is
// printed first.
inline std::string const example_sync_error_line = " PACKET SYNC ERROR 64_bit_word_cnt: 6 ew1 ew2: c0000000 10000\n";
// The fourth packet makes no line but is still counted, so pkt_cnt goes from 3 to 5. Signed fields
// wrap: hbp 80000 hex in 20 bits is 524288 - 1048576 = -524288.
inline std::string const example_out =
    event1 +
    " EVENT: pkt_cnt: 2 ew2 ew1(h): 9e0000c5 3ffdcfa7 ax bx: 39  5 xe 133 ay by: 79  0 ae,be: 255 128 tof(h): 1ff tof_se(d):   -1 prompt: 0\n"
    " TAG64_ElapsedTime:    pkt_cnt: 3 ew2 ew1(h): 80009fff 4000ffff ms(h): 1fffffff ms(d): 536870911\n"
    " TAG64_HorizBedPos:    pkt_cnt: 5 ew2 ew1(h): 8000c408 40000000 hbp(h):    80000 hbp_se(d):  -524288\n"
    " TAG64_LostEventTally: pkt_cnt: 6 ew2 ew1(h): 8000bc0f 4000ffff lost(d): 1048575\n" +
    example_sync_error_line;

}  // namespace pkt64::test

#endif
