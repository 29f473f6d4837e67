#include "dump.h"

#include "dump_line.h"

#include <pkt64/pkt64.h>

#include <cstddef>

namespace pkt64::dump {
namespace {

// One byte from the stream's buffer, without the per-call locking of getc
// where the platform offers that; the program has one thread.
inline int read_byte(std::FILE* in)
{
#if defined(_WIN32)
    return _getc_nolock(in);
#elif defined(__unix__) || defined(__APPLE__)
    return getc_unlocked(in);
#else
    return std::getc(in);
#endif
}

// Reads the next packet's 8 bytes. A packet counts only when all of them
// arrive. A short first word is the end of the input; a short second word
// drops the first one, and the next first-word read then fails too, since
// the stream's end-of-file indicator stays set. Either way a fragment of 1 to
// 7 bytes ends the input without being tested or counted.
inline bool read_packet(std::FILE* in, unsigned char (&b)[packet_size])
{
    for (auto& byte : b) {
        int const c = read_byte(in);
        if (c == EOF) return false;
        byte = static_cast<unsigned char>(c);
    }
    return true;
}

// Lines are made in this block and handed to the stream whole. A line is
// only begun while max_line_size bytes are free, so none is ever cut.
constexpr std::size_t block_size = std::size_t{1} << 16;
static_assert(block_size >= 2 * max_line_size);

struct Block {
    char data[block_size];
    char* end = data;
};

bool flush(Block& blk, std::FILE* out)
{
    auto const n = static_cast<std::size_t>(blk.end - blk.data);
    blk.end = blk.data;
    return n == 0 || std::fwrite(blk.data, 1, n, out) == n;
}

}  // namespace

DumpEnd dump_packets(std::FILE* in, std::FILE* out, bool line_at_a_time)
{
    Block blk;
    // Once a line leaves less than this free, the block goes out.
    std::size_t const keep_free = line_at_a_time ? block_size : max_line_size;
    DecimalCount pkt_cnt = make_count(0);
    unsigned char b[packet_size];

    for (;;) {
        if (!read_packet(in, b)) {
            if (std::ferror(in) != 0) return flush(blk, out) ? DumpEnd::read_error : DumpEnd::write_error;
            return flush(blk, out) ? DumpEnd::end_of_input : DumpEnd::write_error;
        }
        Packet64 const p = load_packet(b);
        if (!is_in_sync(p)) {
            // pkt_cnt still counts only the in-sync packets before this one.
            blk.end = put_sync_error_line(blk.end, text(pkt_cnt), p);
            return flush(blk, out) ? DumpEnd::sync_error : DumpEnd::write_error;
        }
        step(pkt_cnt);
        if (!is_tag(p)) {
            EventFields const f = decode_event(p);
            blk.end = put_event_line(blk.end, text(pkt_cnt), p, f, tof_pattern(f.tof));
        } else {
            switch (classify_tag(p)) {
            case TAG64_ElapsedTime:
                blk.end = put_elapsed_time_line(blk.end, text(pkt_cnt), p, decode_elapsed_time(p));
                break;
            case TAG64_HorizBedPos:
                blk.end = put_horiz_bed_pos_line(blk.end, text(pkt_cnt), p, decode_horiz_bed_pos(p));
                break;
            case TAG64_LostEventTally:
                blk.end = put_lost_event_tally_line(blk.end, text(pkt_cnt), p, decode_lost_event_tally(p));
                break;
            case TAG64_Unrecognised:
                continue;  // counted, never printed
            }
        }
        if (static_cast<std::size_t>(blk.data + block_size - blk.end) < keep_free && !flush(blk, out))
            return DumpEnd::write_error;
    }
}

}  // namespace pkt64::dump
