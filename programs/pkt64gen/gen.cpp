#include "gen.h"

#include "pattern.h"

#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <iterator>
#include <span>

namespace pkt64::gen {
namespace {

// True when every write was taken; after the first refusal nothing more is
// written.
bool write_packets(std::FILE* out, std::span<Packet64 const> packets)
{
    for (Packet64 const p : packets) {
        unsigned char b[packet_size];
        store_packet(p, b);
        if (std::fwrite(b, 4, 1, out) != 1 || std::fwrite(b + 4, 4, 1, out) != 1) return false;
    }
    return true;
}

Packet64 pattern[pattern::pattern_packets];

}  // namespace

int write_pattern_file(std::FILE* file, char const* name, std::FILE* console)
{
    pattern::make_pattern(pattern);
    bool const written = write_packets(file, pattern);
    // A write into the stream's buffer succeeds at once and can fail later,
    // when the close flushes it, and some file systems report a failure only
    // at the close: the close is checked as well as every write.
    bool const closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(console, "Write error %s\n", name);
        return 1;
    }
    std::uint64_t const pkt_cnt = std::size(pattern);
    std::fprintf(console, " number of 64-bit packets output: %" PRIu64 " file size: %" PRIx64 "\n", pkt_cnt,
                 pkt_cnt * std::uint64_t{packet_size});
    return 0;
}

}  // namespace pkt64::gen
