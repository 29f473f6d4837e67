// pkt64readcols FILE: reads FILE with the library's reader and decodes
// every batch into columns, then prints the counts. bench/reader.sh times it
// against cat FILE > /dev/null; it is kept apart from the Google Benchmark
// program so that it starts as fast as cat.
#include <pkt64/columns.h>
#include <pkt64/reader.h>

#include "columns_room.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace pkt64::bench;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pkt64readcols FILE\n");
        return 2;
    }
    char const* const path = argv[1];
    pkt64::Reader r;
    if (int const err = pkt64::open_reader(r, path)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
        return 1;
    }
    Columns c;
    pkt64::EventColumns const ev = c.ev();
    pkt64::TagColumns const tags = c.tags();
    std::vector<pkt64::Packet64> buf(batch);
    std::uint64_t events = 0;
    for (pkt64::Batch b; !(b = pkt64::read_batch(r, buf)).packets.empty();) {
        pkt64::KindCounts const n = pkt64::decode_columns(b.packets, b.first_pkt_cnt, ev, tags);
        events += n.events;
    }
    std::printf("%" PRIu64 " packets, %" PRIu64 " events\n", r.end.pkt_cnt, events);
    pkt64::close_reader(r);
    return r.end.kind == pkt64::EndKind::end_of_input ? 0 : 1;
}
