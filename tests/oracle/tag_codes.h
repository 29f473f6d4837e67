// The tag codes as doc/format.md writes them, apart from the library: for
// tests and fuzz targets to check classify_tag against.
#ifndef PKT64_TESTS_TAG_CODES_H
#define PKT64_TESTS_TAG_CODES_H

#include <pkt64/pkt64.h>

#include <cstdint>

namespace pkt64::reference {

struct CodeMatch {
    int matches;   // how many codes ew2 matches
    TagKind kind;  // the last one matched, or TAG64_Unrecognised
};

inline CodeMatch match_tag_codes(std::uint32_t ew2)
{
    struct Code {
        std::uint32_t mask, value;
        TagKind kind;
    };
    constexpr Code codes[] = {{0xE000, 0x8000, TAG64_ElapsedTime},      // 100 in bits 15-13
                              {0xFF00, 0xC400, TAG64_HorizBedPos},      // 11000100 in bits 15-8
                              {0xFC00, 0xBC00, TAG64_LostEventTally}};  // 101111 in bits 15-10
    CodeMatch m{0, TAG64_Unrecognised};
    for (auto const& c : codes)
        if ((ew2 & c.mask) == c.value) {
            ++m.matches;
            m.kind = c.kind;
        }
    return m;
}

}  // namespace pkt64::reference

#endif
