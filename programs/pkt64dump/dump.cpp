#include "dump.h"

#include "dump_line.h"

#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <algorithm>
#include <cstddef>

namespace pkt64::dump {
namespace {

// Packets come from the library's reader a block at a time from a regular
// file, and from a pipe or device all that have arrived.
constexpr std::size_t batch_packets = std::size_t{1} << 13;

// Lines are made in this block and handed to the stream whole. A line is
// only begun while max_line_size bytes are free, so none is ever cut.
constexpr std::size_t block_size = output_block_size;
static_assert(pipe_block_size <= block_size && pipe_block_size >= 2 * max_line_size);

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

// The line of one in-sync packet, if its kind has one.
char* put_packet_line(char* out, DecimalCount const& pkt_cnt, Packet64 p)
{
    if (!is_tag(p)) {
        EventFields const f = decode_event(p);
        return put_event_line(out, pkt_cnt, p, f);
    }
    switch (classify_tag(p)) {
    case TAG64_ElapsedTime: return put_elapsed_time_line(out, pkt_cnt, p, decode_elapsed_time(p));
    case TAG64_HorizBedPos: return put_horiz_bed_pos_line(out, pkt_cnt, p, decode_horiz_bed_pos(p));
    case TAG64_LostEventTally: return put_lost_event_tally_line(out, pkt_cnt, p, decode_lost_event_tally(p));
    case TAG64_Unrecognised: break;  // counted, never printed
    }
    return out;
}

}  // namespace

DumpEnd dump_packets(std::FILE* in, std::FILE* out, Mode mode)
{
    Reader r = attach_reader(in, mode.whole_file ? ReadMode::blocks : ReadMode::packets);
    Packet64 buf[batch_packets];  // left uninitialised: the reader fills what it hands out
    Block blk;
    std::size_t const limit = mode.into_pipe ? pipe_block_size : block_size;
    DecimalCount next = make_count(1);  // the count of the next in-sync packet

    // A batch cut short by a signal (error EINTR) is followed by the rest.
    while (r.end.kind == EndKind::reading) {
        // Lines already made go out before the dump waits for more input,
        // so that a reader following a live stream sees each packet's line
        // as soon as the packet has come; the bytes are the same.
        if (blk.end != blk.data && reader_would_wait(r) && !flush(blk, out)) return DumpEnd::write_error;
        Batch const b = read_batch(r, buf);
        Packet64 const* p = b.packets.data();
        Packet64 const* const last = p + b.packets.size();
        while (p != last) {
            // As many lines as surely fit, and whose counts differ in their
            // last two digits alone, go in without a test each; then the
            // block goes out, or after every line to a terminal.
            auto const room = static_cast<std::size_t>(blk.data + limit - blk.end) / max_line_size;
            if (room == 0) {
                if (!flush(blk, out)) return DumpEnd::write_error;
                continue;
            }
            std::size_t const n =
                mode.line_at_a_time ? 1 : std::min({room, static_cast<std::size_t>(last - p), steps_in_low(next)});
            // The block's end and the count in locals while the run lasts: the
            // text is stored through char pointers, which may reach anything
            // whose address was taken, so that a compiler would keep the
            // originals in memory and store them again at every line.
            char* at = blk.end;
            DecimalCount run = next;
            for (Packet64 const* const stop = p + n; p != stop; ++p) {
                at = put_packet_line(at, run, *p);
                step_low(run);
            }
            blk.end = at;
            next = run;
            settle(next);
            if (mode.line_at_a_time && !flush(blk, out)) return DumpEnd::write_error;
        }
    }
    DumpEnd end = DumpEnd::end_of_input;
    switch (r.end.kind) {
    case EndKind::out_of_sync:
        blk.end = put_sync_error_line(blk.end, make_count(r.end.pkt_cnt), r.end.packet);
        end = DumpEnd::sync_error;
        break;
    case EndKind::read_error: end = DumpEnd::read_error; break;
    case EndKind::reading:  // the loop runs to the end
    case EndKind::end_of_input: break;
    }
    return flush(blk, out) ? end : DumpEnd::write_error;
}

}  // namespace pkt64::dump
