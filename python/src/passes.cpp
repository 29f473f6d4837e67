#include "passes.h"

#include "errors.h"
#include "interrupt.h"

#include <atomic>
#include <memory>

namespace pkt64py {

namespace {

struct VisitCtx {
    Records records;
};

pkt64::ColumnCounts visit_records(void* ctx, pkt64::Block const& b)
{
    // One scratch per thread, made at its first block.
    thread_local std::unique_ptr<Scratch> s;
    if (!s) s = std::make_unique<Scratch>();
    Records const& r = static_cast<VisitCtx const*>(ctx)->records;
    // The arrays were made for the counts of a scan that the block's input
    // may no longer match: a block with no room is refused, unwritten.
    if (!has_room(r, b.at, b.counts)) return {};
    return write_records(r, *s, b.packets, b.first_pkt_cnt, b.at);
}

// The options of a second pass over the scan `s`.
pkt64::ParallelOptions options_of(pkt64::Scan const& s)
{
    pkt64::ParallelOptions po;
    po.threads = s.threads;
    return po;
}

}  // namespace

pkt64::Input file_input(pkt64::PacketFile const& f) { return {&f, {}}; }

pkt64::Input bytes_input(std::span<unsigned char const> bytes) { return {nullptr, bytes}; }

pkt64::Scan first_pass(pkt64::Input in, Options o, py::object const& path)
{
    pkt64::ParallelOptions po;
    po.threads = o.threads;
    po.recover = o.recover;
    pkt64::Scan s;
    int err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::scan_packets(s, in, po);
    });
    if (err == 0 && s.end.kind == pkt64::EndKind::read_error) err = s.end.error;
    if (err != 0) raise_os_error(err, path);
    return s;
}

pkt64::ColumnCounts range_counts(pkt64::Scan const& s, pkt64::Input in, pkt64::PacketRange r, py::object const& path)
{
    pkt64::ParallelOptions po = options_of(s);
    pkt64::ColumnCounts counts{};
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::count_range(s, in, r, po, counts);
    });
    if (err != 0) raise_os_error(err, path);
    return counts;
}

void second_pass(pkt64::Scan const& s, pkt64::Input in, pkt64::PacketRange r, Records const& to, py::object const& path)
{
    VisitCtx ctx{to};
    pkt64::ParallelOptions po = options_of(s);
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::visit_range(s, in, r, po, visit_records, &ctx);
    });
    if (err != 0) raise_os_error(err, path);
}

void second_pass(pkt64::Scan const& s, pkt64::Input in, pkt64::PacketRange r, pkt64::EventColumns const& ev,
                 pkt64::TagColumns const& tags, py::object const& path)
{
    pkt64::ParallelOptions po = options_of(s);
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::decode_range(s, in, r, po, ev, tags);
    });
    if (err != 0) raise_os_error(err, path);
}

}  // namespace pkt64py
