#include "examine.h"

#include "progress.h"

#include <pkt64/pkt64.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace pkt64::info {
namespace {

// The figures that follow from what was read.
void derive(Report& r)
{
    Summary const& s = r.sum;
    KindCounts const& c = s.counts;
    r.ms_span = c.elapsed_time == 0 ? 0 : std::int64_t{s.ms_last} - std::int64_t{s.ms_first};
    r.has_rate = c.elapsed_time != 0 && r.ms_span > 0;
    r.event_rate = r.has_rate ? static_cast<double>(c.events) / (static_cast<double>(r.ms_span) / 1000.0) : 0;
    r.out_of_sync = !r.gaps.empty() || r.end.kind == EndKind::out_of_sync;
    if (!r.gaps.empty())
        r.first_bad = r.gaps.front();
    else if (r.end.kind == EndKind::out_of_sync)
        r.first_bad = {r.end.offset, 0, r.end.pkt_cnt, r.end.packet, false};
    r.recovered = r.gaps.empty() ? 0 : c.packets - r.gaps.front().pkt_cnt;
    r.lost_bytes = 0;
    for (Gap const& g : r.gaps) r.lost_bytes += g.bytes;
    r.fragment = r.end.kind == EndKind::end_of_input ? r.end.fragment : 0;
    // An input with nothing in it is not a good file: an empty stream is
    // what a failed command before a pipe leaves.
    r.empty = r.gaps.empty() && r.end.kind == EndKind::end_of_input && r.end.pkt_cnt == 0;
    r.whole = !r.empty && r.gaps.empty() && r.end.kind == EndKind::end_of_input && r.fragment == 0;
}

}  // namespace

int open_input(Report& r, PacketFile& f)
{
    int const err = open_packet_file(f, r.name);
    if (err != 0 && err != ESPIPE) {
        r.failed = "cannot open";
        r.error = err;
    }
    return err;
}

void close_input(PacketFile& f) { close_packet_file(f); }

void examine_stream(Report& r)
{
    Reader rd;
    progress::begin(r.name, "reading", 0);  // a named pipe may wait for its writer at the open
    if (int const err = open_reader(rd, r.name)) {
        progress::end();
        r.failed = "cannot open";
        r.error = err;
        return;
    }
    static Packet64 buf[8192];
    while (rd.end.kind == EndKind::reading) {  // a batch cut short by a signal may be empty
        Batch const b = read_batch(rd, buf);
        info::add_packets(r.sum, b.packets, b.first_pkt_cnt);
        progress::advance(b.packets.size() * packet_size);
    }
    progress::end();
    r.end = rd.end;
    close_reader(rd);
    if (r.end.kind == EndKind::read_error) {
        r.failed = "cannot read";
        r.error = r.end.error;
    }
    derive(r);
}

void examine_file(Report& r, PacketFile& f, unsigned threads)
{
    r.regular = true;
    r.size = f.size;
    Scan s;
    progress::begin(r.name, "checking the sync", 0);
    int err = scan_packets(s, file_input(f), {threads, 0, true, nullptr});
    std::vector<Summary> pieces;
    if (err == 0) {
        // Each stretch of the scan has its own summary, filled block by
        // block by the one thread that holds the stretch at a time.
        pieces.resize(s.slices.size());
        progress::begin(r.name, "summarising", s.counts.packets);
        err = visit_range(s, whole_range(s), unbounded, [&](Block const& b) {
            info::add_packets(pieces[b.piece], b.packets, b.first_pkt_cnt);
            progress::advance(b.packets.size());
            return 0;
        });
    }
    progress::end();
    if (err != 0) {
        r.failed = "cannot read";
        r.error = err;
        return;
    }
    for (Summary const& p : pieces) info::append(r.sum, p);
    r.end = s.end;
    r.segments = std::move(s.segments);
    r.gaps = std::move(s.gaps);
    derive(r);
}

}  // namespace pkt64::info
