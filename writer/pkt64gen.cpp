// pkt64gen out_file_name: writes the fixed test pattern, 1429 packets.
//
// The pattern sweeps each of the nine event fields in turn through its test
// range while the other eight hold their defaults. A tag group (elapsed time,
// bed position, lost tally, from running values) stands before the first
// sweep and after every sweep but the last; three tags with extreme values
// end the file.
#include "cli.h"

#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

using pkt64::EventFields;
using pkt64::Packet64;

// The fields that a sweep does not step: xe and prompt 1, the others 0.
constexpr EventFields defaults{0, 0, 1, 0, 0, 0, 0, 0, 1};

struct Writer {
    std::FILE* out;
    std::uint64_t pkt_cnt = 0;
    bool failed = false;  // a write failed; nothing more is written
};

// Writes ew1 then ew2, each least significant byte first. Every packet
// counts, whether or not it could be written.
void write_packet(Writer& w, Packet64 p)
{
    unsigned char b[pkt64::packet_size];
    pkt64::store_packet(p, b);
    if (!w.failed) w.failed = std::fwrite(b, 4, 1, w.out) != 1 || std::fwrite(b + 4, 4, 1, w.out) != 1;
    ++w.pkt_cnt;
}

struct RunningTags {
    std::uint32_t ms = 0;
    std::int32_t hbp = 0;
    std::uint32_t lost = 0;
};

// One tag of each kind; each running value steps once its packet is formed.
void write_tag_group(Writer& w, RunningTags& t)
{
    write_packet(w, pkt64::encode_elapsed_time(t.ms++));
    write_packet(w, pkt64::encode_horiz_bed_pos(t.hbp--));
    write_packet(w, pkt64::encode_lost_event_tally(t.lost++));
}

// One event per value of the swept field, first to last inclusive. The loop
// runs in V, whose signedness decides the comparison (the tof sweep starts
// below zero), and which holds one past the last value, so the loop ends.
template <typename V, typename T>
void sweep(Writer& w, T EventFields::*field, V first, V last)
{
    EventFields f = defaults;
    for (V v = first; v <= last; ++v) {
        f.*field = static_cast<T>(v);
        write_packet(w, pkt64::encode_event(f));
    }
}

void write_pattern(Writer& w)
{
    RunningTags tags;
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::ax, 0, 39);
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::bx, 0, 39);
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::xe, 1, 133);
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::ay, 0, 79);
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::by, 0, 79);
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::ae, 0, 255);
    write_tag_group(w, tags);
    sweep<std::uint32_t>(w, &EventFields::be, 0, 255);
    write_tag_group(w, tags);
    sweep<std::int32_t>(w, &EventFields::tof, -256, 255);
    write_tag_group(w, tags);
    sweep<std::int32_t>(w, &EventFields::prompt, 0, 1);
    // The final tags: the widest elapsed time, the most negative bed position
    // (payload 0x80000) and the widest tally the encoders carry.
    write_packet(w, pkt64::encode_elapsed_time(0x1fffffffu));
    write_packet(w, pkt64::encode_horiz_bed_pos(-524288));
    write_packet(w, pkt64::encode_lost_event_tally(0xfffffu));
}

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

    Writer w{out};
    write_pattern(w);
    // A write into the stream's buffer succeeds at once and can fail later,
    // when the close flushes it: the close is checked as well as every write.
    bool const closed = std::fclose(out) == 0;
    if (w.failed || !closed) {
        std::printf("Write error %s\n", name);
        return finish_stdout(1);
    }
    std::printf(" number of 64-bit packets output: %" PRIu64 " file size: %" PRIx64 "\n", w.pkt_cnt,
                w.pkt_cnt * std::uint64_t{pkt64::packet_size});
    return finish_stdout(0);
}
