// pkt64gen out_file_name: writes the fixed test pattern, 1429 packets
// (pattern.h), to a file.
#include "cli.h"
#include "pattern.h"

#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <span>

namespace {

// Writes each packet as ew1 then ew2, each least significant byte first.
// True when every write was taken; after the first refusal nothing more is
// written.
bool write_packets(std::FILE* out, std::span<pkt64::Packet64 const> packets)
{
    for (pkt64::Packet64 const p : packets) {
        unsigned char b[pkt64::packet_size];
        pkt64::store_packet(p, b);
        if (std::fwrite(b, 4, 1, out) != 1 || std::fwrite(b + 4, 4, 1, out) != 1) return false;
    }
    return true;
}

pkt64::Packet64 pattern[pkt64::gen::pattern_packets];

}  // namespace

int main(int argc, char** argv)
{
    using pkt64::cli::finish_stdout;

    if (argc < 2) {
        std::printf("usage: %s out_file_name\n", pkt64::cli::program_name(argc, argv, "pkt64gen"));
        return finish_stdout(1);
    }
    char const* const name = argv[1];
    std::FILE* const out = std::fopen(name, "wb");
    if (out == nullptr) {
        std::printf("No file opened %s\n", name);
        return finish_stdout(1);
    }

    pkt64::gen::make_pattern(pattern);
    bool const written = write_packets(out, pattern);
    // A write into the stream's buffer succeeds at once and can fail later,
    // when the close flushes it: the close is checked as well as every write.
    bool const closed = std::fclose(out) == 0;
    if (!written || !closed) {
        std::printf("Write error %s\n", name);
        return finish_stdout(1);
    }
    std::uint64_t const pkt_cnt = std::size(pattern);
    std::printf(" number of 64-bit packets output: %" PRIu64 " file size: %" PRIx64 "\n", pkt_cnt,
                pkt_cnt * std::uint64_t{pkt64::packet_size});
    return finish_stdout(0);
}
