// The packet codecs on arbitrary words and field values. Properties:
// - any words: decode_event then encode_event gives the packet back, less
//   the bits an event does not carry (sync and kind bits are set as an
//   in-sync event's, ew2 bit 29 is cleared);
// - any field values: encode_event then decode_event gives them cut to their
//   widths, in an in-sync event packet;
// - the same for the three tag kinds, hbp_se included;
// - classify_tag agrees with the tag codes of doc/format.md and never
//   matches two codes.
#include "fuzz.h"
#include "tag_codes.h"

#include <pkt64/pkt64.h>

#include <array>
#include <cstring>

using namespace pkt64;

namespace {

std::uint32_t word(std::uint8_t const* p)
{
    std::uint32_t w = 0;
    std::memcpy(&w, p, 4);  // any byte order will do: all values are fair
    return w;
}

// v's low n bits as an n-bit two's-complement number.
std::int32_t low_signed(std::uint32_t v, unsigned n)
{
    std::uint32_t const m = v & ((1u << n) - 1u);
    return (m >> (n - 1)) != 0 ? static_cast<std::int32_t>(m) - static_cast<std::int32_t>(1u << n)
                               : static_cast<std::int32_t>(m);
}

void check_event_words(Packet64 p)
{
    Packet64 const q = encode_event(decode_event(p));
    PKT64_FUZZ_CHECK(q.ew1 == (p.ew1 & 0x3FFFFFFFu));
    PKT64_FUZZ_CHECK(q.ew2 == ((p.ew2 & 0x5FFFFFFFu) | 0x80000000u));
}

void check_event_fields(std::array<std::uint32_t, 9> const& v)
{
    EventFields const f{v[0], v[1], v[2], v[3], v[4], v[5], v[6], static_cast<std::int32_t>(v[7]), v[8]};
    Packet64 const p = encode_event(f);
    PKT64_FUZZ_CHECK(is_in_sync(p) && !is_tag(p));
    PKT64_FUZZ_CHECK((p.ew2 & 0x20000000u) == 0);
    EventFields const g = decode_event(p);
    EventFields const cut{v[0] & 63,  v[1] & 63,  v[2] & 255,          v[3] & 127, v[4] & 127,
                          v[5] & 255, v[6] & 255, low_signed(v[7], 9), v[8] & 1};
    PKT64_FUZZ_CHECK(g == cut);
    PKT64_FUZZ_CHECK(tof_pattern(g.tof) == (v[7] & 0x1FFu));
}

void check_tags(std::uint32_t v)
{
    Packet64 const t = encode_elapsed_time(v);
    PKT64_FUZZ_CHECK(is_in_sync(t) && is_tag(t) && classify_tag(t) == TAG64_ElapsedTime);
    PKT64_FUZZ_CHECK(decode_elapsed_time(t) == (v & 0x1FFFFFFFu));

    Packet64 const h = encode_horiz_bed_pos(static_cast<std::int32_t>(v));
    PKT64_FUZZ_CHECK(is_in_sync(h) && is_tag(h) && classify_tag(h) == TAG64_HorizBedPos);
    HorizBedPos const d = decode_horiz_bed_pos(h);
    PKT64_FUZZ_CHECK(d.hbp == (v & 0xFFFFFu));
    PKT64_FUZZ_CHECK(d.hbp_se == low_signed(v, 20));

    Packet64 const l = encode_lost_event_tally(v);
    PKT64_FUZZ_CHECK(is_in_sync(l) && is_tag(l) && classify_tag(l) == TAG64_LostEventTally);
    PKT64_FUZZ_CHECK(decode_lost_event_tally(l) == (v & 0xFFFFFu));
}

void check_tag_words(Packet64 p)
{
    auto const m = reference::match_tag_codes(p.ew2);
    PKT64_FUZZ_CHECK(m.matches <= 1);
    PKT64_FUZZ_CHECK(classify_tag(p) == m.kind);
    switch (m.kind) {
    case TAG64_ElapsedTime: {
        // Decoding then encoding keeps every bit but the ignored ones.
        Packet64 const q = encode_elapsed_time(decode_elapsed_time(p));
        PKT64_FUZZ_CHECK(q.ew1 == (0x40000000u | (p.ew1 & 0xFFFFu)));
        PKT64_FUZZ_CHECK(q.ew2 == (0x80008000u | (p.ew2 & 0x1FFFu)));
        break;
    }
    case TAG64_HorizBedPos: {
        HorizBedPos const d = decode_horiz_bed_pos(p);
        PKT64_FUZZ_CHECK(d.hbp == ((p.ew1 & 0xFFFFu) | (p.ew2 & 0xFFu) << 16));
        PKT64_FUZZ_CHECK(d.hbp_se == ((d.hbp & 0x80000u) != 0 ? static_cast<std::int32_t>(d.hbp | 0xFFF00000u)
                                                              : static_cast<std::int32_t>(d.hbp)));
        break;
    }
    case TAG64_LostEventTally:
        PKT64_FUZZ_CHECK(decode_lost_event_tally(p) == ((p.ew1 & 0xFFFFu) | (p.ew2 & 0xFFu) << 16));
        break;
    case TAG64_Unrecognised: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        Packet64 const p{word(data + i), word(data + i + 4)};
        check_event_words(p);
        check_tag_words(p);
        check_tags(p.ew1);
        check_tags(p.ew2);
    }
    for (std::size_t i = 0; i + 36 <= size; i += 36) {
        std::array<std::uint32_t, 9> v{};
        for (std::size_t k = 0; k < 9; ++k) v[k] = word(data + i + 4 * k);
        check_event_fields(v);
    }
    return 0;
}

namespace pkt64::fuzz {

std::span<Seed const> seeds()
{
    static constexpr Seed s[] = {
        {"nothing", ""},
        {"an in-sync event, words as they lie in memory", "00 00 01 00 00 00 00 c0"},
        {"every bit set", "ff ff ff ff ff ff ff ff"},
        {"tag words: elapsed time, bed position, lost tally, unrecognised",
         "ff ff 00 40 ff 9f 00 80  34 12 00 40 f8 c4 00 80  ff ff 00 40 ff bf 00 80  00 00 00 40 00 a0 00 80"},
        {"nine field values at their widths' edges: 63 64 255 128 127 256 0xffffffff -257 2",
         "3f 00 00 00 40 00 00 00 ff 00 00 00 80 00 00 00 7f 00 00 00 00 01 00 00 ff ff ff ff ff fe ff ff 02 00 00 00"},
    };
    return s;
}

}  // namespace pkt64::fuzz
