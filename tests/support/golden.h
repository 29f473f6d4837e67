// The test pattern as the golden file tests/golden/pattern.txt gives it,
// made apart from the C++ code by a reference packer.
#ifndef PKT64_TESTS_GOLDEN_H
#define PKT64_TESTS_GOLDEN_H

#include <string>

namespace pkt64::test {

// The file bytes of the golden pattern: 1429 packets, 11432 bytes.
std::string golden_pattern_bytes();

}  // namespace pkt64::test

#endif
