// The test pattern as the golden files in tests/golden give it, made apart
// from the C++ code by a reference packer: pattern.txt the words of every
// packet, pattern_fields.csv the kind and field values of each.
#ifndef PKT64_TESTS_GOLDEN_H
#define PKT64_TESTS_GOLDEN_H

#include "run.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pkt64::test {

// The packets of the golden pattern, 1429 of them, in file order.
std::vector<Words> golden_pattern_words();

// Their file bytes: 11432.
std::string golden_pattern_bytes();

// One packet of the golden pattern as a reader decodes it: its kind (EVENT,
// TAG64_ElapsedTime, TAG64_HorizBedPos or TAG64_LostEventTally) and, by
// name, its index and the values of its kind's fields (ax ... prompt, tof
// signed; ms; hbp, the raw payload, and hbp_se; lost).
struct GoldenPacket {
    std::string kind;
    std::map<std::string, std::int64_t> fields;
};

// The same packets, in file order.
std::vector<GoldenPacket> golden_pattern_fields();

}  // namespace pkt64::test

#endif
