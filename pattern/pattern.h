// The test pattern of pkt64gen as packets in memory, apart from any file, so
// that every user of the pattern (the program, tests, language bindings)
// makes it the same way.
#ifndef PKT64_PATTERN_H
#define PKT64_PATTERN_H

#include <pkt64/pkt64.h>

#include <cstddef>
#include <span>

namespace pkt64::pattern {

// 1399 event packets and 30 tag packets: 11432 bytes in a file.
inline constexpr std::size_t pattern_packets = 1429;

// Fills `out` with the pattern in file order. The pattern sweeps each of the
// nine event fields in turn through its test range while the other eight hold
// their defaults. A tag group (elapsed time, bed position, lost tally, from
// running values) stands before the first sweep and after every sweep but the
// last; three tags with extreme values end it. Calls only the library's
// encoders; does no I/O.
void make_pattern(std::span<Packet64, pattern_packets> out);

}  // namespace pkt64::pattern

#endif  // PKT64_PATTERN_H
