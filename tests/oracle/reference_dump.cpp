/*
 * Turns a stream of 8-byte packets into text lines, and also builds single lines from values the
 * caller supplies. The dump loop reads two words, checks sync, counts the packet, then decodes it
 * as an event or picks a format by the tag's kind. The line builders use the same format strings
 * but share one static buffer, so two threads must not call them at once.
 */
#include "reference_dump.h"

#include <pkt64/pkt64.h>

#include <cstdint>

namespace pkt64::reference {
namespace {

bool read_word(std::FILE* in, std::uint32_t& w)
{
    unsigned char b[4];
    if (std::fread(b, 4, 1, in) != 1) return false;
    // The bytes are joined low first, whatever the host's byte order: 27 00 01 00 gives
    // 0x00010027. Widening each byte before its shift keeps b[3] << 24 out of signed int.
    w = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return true;
}

// printf's %d takes an int.
int d(std::uint32_t v) { return static_cast<int>(v); }

// Each line's own format string goes straight to snprintf, so that the
// compiler checks the arguments against it.
char line[256];
// Copies the text out before the next call overwrites the buffer; n is snprintf's result and must
// be below the 256 bytes of line.
std::string printed(int n) { return std::string(line, static_cast<std::size_t>(n)); }

}  // namespace

std::string event_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, EventFields const& f)
{
    return printed(std::snprintf(line, sizeof line, event_fmt, pkt_cnt, ew2, ew1, d(f.ax), d(f.bx), d(f.xe), d(f.ay),
                                 d(f.by), d(f.ae), d(f.be), tof_pattern(f.tof), f.tof, d(f.prompt)));
}

std::string elapsed_time_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, std::uint32_t ms)
{
    return printed(std::snprintf(line, sizeof line, elapsed_time_fmt, pkt_cnt, ew2, ew1, ms, d(ms)));
}

std::string horiz_bed_pos_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, std::uint32_t hbp,
                               std::int32_t hbp_se)
{
    return printed(std::snprintf(line, sizeof line, horiz_bed_pos_fmt, pkt_cnt, ew2, ew1, hbp, hbp_se));
}

std::string lost_event_tally_line(std::uint64_t pkt_cnt, std::uint32_t ew2, std::uint32_t ew1, std::uint32_t lost)
{
    return printed(std::snprintf(line, sizeof line, lost_event_tally_fmt, pkt_cnt, ew2, ew1, d(lost)));
}

int dump(std::FILE* in, std::FILE* out)
{
    std::uint64_t pkt_cnt = 0;
    Packet64 p{};
    for (;;) {
        if (!read_word(in, p.ew1)) return 0;
        if (!read_word(in, p.ew2)) continue;  // the first word is dropped; the next read ends the input
        // Tested before the count goes up, so the error line shows how many good packets came
        // before: 0 when the first is bad.
        if (!is_in_sync(p)) {
            std::fprintf(out, sync_error_fmt, pkt_cnt, p.ew1, p.ew2);
            return 1;
        }
        ++pkt_cnt;
        if (!is_tag(p)) {
            EventFields const f = decode_event(p);
            std::fprintf(out, event_fmt, pkt_cnt, p.ew2, p.ew1, d(f.ax), d(f.bx), d(f.xe), d(f.ay), d(f.by), d(f.ae),
                         d(f.be), tof_pattern(f.tof), f.tof, d(f.prompt));
            continue;
        }
        switch (classify_tag(p)) {
        case TAG64_ElapsedTime: {
            std::uint32_t const ms = decode_elapsed_time(p);
            std::fprintf(out, elapsed_time_fmt, pkt_cnt, p.ew2, p.ew1, ms, d(ms));
            break;
        }
        case TAG64_HorizBedPos: {
            HorizBedPos const h = decode_horiz_bed_pos(p);
            std::fprintf(out, horiz_bed_pos_fmt, pkt_cnt, p.ew2, p.ew1, h.hbp, h.hbp_se);
            break;
        }
        case TAG64_LostEventTally:
            std::fprintf(out, lost_event_tally_fmt, pkt_cnt, p.ew2, p.ew1, d(decode_lost_event_tally(p)));
            break;
        // Prints nothing, yet the packet was counted, so the next line's pkt_cnt skips a number.
        case TAG64_Unrecognised: break;
        }
    }
}

}  // namespace pkt64::reference
