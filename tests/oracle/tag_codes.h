// The tag codes as doc/format.md writes them, bit strings whose first digit
// stands for ew2 bit 15 and each next one for the bit below, turned into
// masks here at compile time: for tests and fuzz targets to check
// classify_tag against, with nothing taken from the library's own tables.
#ifndef PKT64_TESTS_TAG_CODES_H
#define PKT64_TESTS_TAG_CODES_H

#include <pkt64/pkt64.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace pkt64::reference {

struct TagCode {
    std::string_view bits;
    TagKind kind;
};
inline constexpr TagCode tag_codes[] = {
    {"100", TAG64_ElapsedTime},
    {"11000100", TAG64_HorizBedPos},
    {"101111", TAG64_LostEventTally},
};

// The ew2 bits a code fixes, and their values.
struct CodeBits {
    std::uint32_t mask, value;
};

constexpr bool is_bit_string(std::string_view bits)
{
    return !bits.empty() && bits.size() <= 16 && bits.find_first_not_of("01") == std::string_view::npos;
}

constexpr CodeBits code_bits(std::string_view bits)
{
    CodeBits c{0, 0};
    unsigned bit = 15;
    for (char const d : bits) {
        c.mask |= 1u << bit;
        if (d == '1') c.value |= 1u << bit;
        --bit;
    }
    return c;
}

static_assert(is_bit_string(tag_codes[0].bits) && is_bit_string(tag_codes[1].bits) && is_bit_string(tag_codes[2].bits));
// The reading direction: a lone "1" is bit 15, "01" fixes bits 15 and 14.
static_assert(code_bits("1").mask == 1u << 15 && code_bits("01").value == 1u << 14);

// Every code as masks, made once by the compiler.
struct ParsedCode {
    CodeBits bits;
    TagKind kind;
};
inline constexpr auto parsed_tag_codes = [] {
    std::array<ParsedCode, std::size(tag_codes)> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = {code_bits(tag_codes[i].bits), tag_codes[i].kind};
    return a;
}();

struct CodeMatch {
    int matches;   // how many codes ew2 matches
    TagKind kind;  // the last one matched, or TAG64_Unrecognised
};

inline CodeMatch match_tag_codes(std::uint32_t ew2)
{
    CodeMatch m{0, TAG64_Unrecognised};
    for (auto const& c : parsed_tag_codes)
        if ((ew2 & c.bits.mask) == c.bits.value) {
            ++m.matches;
            m.kind = c.kind;
        }
    return m;
}

}  // namespace pkt64::reference

#endif
