// The test pattern as the golden file tests/golden/pattern.txt gives it,
// made apart from the C++ code by a reference packer.
#ifndef PKT64_TESTS_GOLDEN_H
#define PKT64_TESTS_GOLDEN_H

#include "run.h"

#include <string>
#include <vector>

namespace pkt64::test {

// The packets of the golden pattern, 1429 of them, in file order.
std::vector<Words> golden_pattern_words();

// Their file bytes: 11432.
std::string golden_pattern_bytes();

}  // namespace pkt64::test

#endif
