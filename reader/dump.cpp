#include "dump.h"

#include "dump_line.h"

#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstring>

namespace pkt64::dump {
namespace {

// The input side: bytes taken from the stream in refills of up to
// `refill_size` bytes, handed out a packet at a time. fread returns short only
// at the end of the input or on an error, so a packet counts exactly when all
// 8 of its bytes arrive. A short first word ends the input; a short second
// word drops the first one, and since the stream's end-of-file indicator
// stays set, the next read ends the input too: either way a fragment of 1 to
// 7 bytes is dropped without being tested or counted.
constexpr std::size_t bulk_refill = std::size_t{1} << 16;

struct Input {
    std::FILE* in;
    std::size_t refill_size;
    std::size_t pos = 0, end = 0;
    unsigned char data[bulk_refill];  // left uninitialised: only bytes read are used
};

inline bool refill(Input& r)
{
    std::size_t const rest = r.end - r.pos;  // 0 to 7 bytes of a packet begun
    std::memmove(r.data, r.data + r.pos, rest);
    r.pos = 0;
    r.end = rest;
    while (r.end < packet_size) {
        std::size_t const got = std::fread(r.data + r.end, 1, r.refill_size - r.end, r.in);
        if (got == 0) return false;
        r.end += got;
    }
    return true;
}

inline bool read_packet(Input& r, Packet64& p)
{
    if (r.end - r.pos < packet_size && !refill(r)) return false;
    p = load_packet(r.data + r.pos);
    r.pos += packet_size;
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

DumpEnd dump_packets(std::FILE* in, std::FILE* out, Mode mode)
{
    // A refill waits for all the bytes it asks for: from a regular file that
    // costs nothing, but from a pipe or device it could hold back packets
    // that have arrived, so there it asks for one packet at a time.
    Input input;
    input.in = in;
    input.refill_size = mode.whole_file ? bulk_refill : packet_size;
    Block blk;
    bool const line_at_a_time = mode.line_at_a_time;
    // Once a line leaves less than this free, the block goes out.
    std::size_t const keep_free = line_at_a_time ? block_size : max_line_size;
    DecimalCount pkt_cnt = make_count(0);
    Packet64 p{};

    for (;;) {
        if (!read_packet(input, p)) {
            if (std::ferror(in) != 0) return flush(blk, out) ? DumpEnd::read_error : DumpEnd::write_error;
            return flush(blk, out) ? DumpEnd::end_of_input : DumpEnd::write_error;
        }
        if (!is_in_sync(p)) {
            // pkt_cnt still counts only the in-sync packets before this one.
            blk.end = put_sync_error_line(blk.end, pkt_cnt, p);
            return flush(blk, out) ? DumpEnd::sync_error : DumpEnd::write_error;
        }
        step(pkt_cnt);
        if (!is_tag(p)) {
            EventFields const f = decode_event(p);
            blk.end = put_event_line(blk.end, pkt_cnt, p, f);
        } else {
            switch (classify_tag(p)) {
            case TAG64_ElapsedTime: blk.end = put_elapsed_time_line(blk.end, pkt_cnt, p, decode_elapsed_time(p)); break;
            case TAG64_HorizBedPos:
                blk.end = put_horiz_bed_pos_line(blk.end, pkt_cnt, p, decode_horiz_bed_pos(p));
                break;
            case TAG64_LostEventTally:
                blk.end = put_lost_event_tally_line(blk.end, pkt_cnt, p, decode_lost_event_tally(p));
                break;
            case TAG64_Unrecognised: continue;  // counted, never printed
            }
        }
        if (static_cast<std::size_t>(blk.data + block_size - blk.end) < keep_free && !flush(blk, out))
            return DumpEnd::write_error;
    }
}

}  // namespace pkt64::dump
