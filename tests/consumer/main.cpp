// Encodes and decodes one packet through an installed pkt64.
#include <pkt64/pkt64.h>

#include <cstdio>

// Exits with 0 only if the encoded words, the round trip and the tag kind all match.
int main()
{
    pkt64::EventFields const f{5, 17, 165, 66, 9, 195, 60, -100, 0};
    pkt64::Packet64 const p = pkt64::encode_event(f);
    // The literal words catch matching encoder and decoder errors, which a round trip alone would
    // pass.
    bool const ok = p.ew1 == 0x281DC285u && p.ew2 == 0x97E40951u && pkt64::decode_event(p) == f &&
                    pkt64::classify_tag(pkt64::encode_lost_event_tally(8)) == pkt64::TAG64_LostEventTally;
    std::puts(ok ? "consumer ok" : "consumer FAILED");
    return ok ? 0 : 1;
}
