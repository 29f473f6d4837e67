// The read loop of pkt64dump, apart from its command line so that it can be
// driven by any pair of streams (a file and standard output in the program,
// memory streams in the fuzz target).
#ifndef PKT64_DUMP_DUMP_H
#define PKT64_DUMP_DUMP_H

#include <cstddef>
#include <cstdio>

namespace pkt64::dump {

enum class DumpEnd {
    end_of_input,  // read to the end; a trailing fragment of 1 to 7 bytes is dropped
    sync_error,    // stopped at an out-of-sync packet, after its sync-error line
    read_error,    // the input stream reported an error rather than its end
    write_error,   // `out` refused a write; nothing more was read
};

struct Mode {
    bool whole_file;      // `in` is a regular file, read ahead in large blocks
    bool line_at_a_time;  // each line goes to `out` as soon as it is made
    bool into_pipe;       // `out` is a pipe or a socket: blocks of pipe_block_size
};

// The size of the blocks in which lines go to `out`: large enough that the
// cost of a write call vanishes beside the text it carries, small enough
// that the block stays in the core's own cache while it is filled and
// copied out. Into a pipe they go in blocks no larger than a pipe holds
// (64 KiB on Linux, by default): a larger write would wait in the kernel
// until the reader had drained most of it, where a write that fits returns
// at once and the next block is made while the reader reads this one.
inline constexpr std::size_t output_block_size = std::size_t{1} << 18;
inline constexpr std::size_t pipe_block_size = std::size_t{1} << 16;

// Reads `in` packet by packet and writes one line for each event packet and
// each recognised tag packet to `out`, numbered from 1 by pkt_cnt, which
// counts every complete in-sync packet. The first packet out of sync ends the
// run with the sync-error line. Lines are gathered in large blocks, unless
// `mode` asks for each line at once. Everything made has been handed to `out`
// when this returns, but for write_error.
DumpEnd dump_packets(std::FILE* in, std::FILE* out, Mode mode);

}  // namespace pkt64::dump

#endif  // PKT64_DUMP_DUMP_H
