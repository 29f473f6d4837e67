#include "passes.h"

#include "errors.h"
#include "interrupt.h"

#include <atomic>
#include <memory>

namespace pkt64py {

namespace {

// Runs `work()`, a pass over the scan `s`, on a thread of its own, stopped
// by a signal handler that raises; OSError names `path`.
template <typename Work>
void run_pass(pkt64::Scan& s, py::object const& path, Work work)
{
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        s.options.stop = stop;
        int const rc = work();
        s.options.stop = nullptr;
        return rc;
    });
    if (err != 0) raise_os_error(err, path);
}

}  // namespace

pkt64::Scan first_pass(pkt64::Input in, Options o, py::object const& path)
{
    pkt64::ParallelOptions po;
    po.threads = o.threads;
    po.recover = o.recover;
    pkt64::Scan s;
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::scan_packets(s, in, po);
    });
    s.options.stop = nullptr;
    if (err != 0) raise_os_error(err, path);
    return s;
}

pkt64::KindCounts second_pass(pkt64::Scan& s, pkt64::PacketRange r, Records const& to, py::object const& path)
{
    pkt64::KindCounts got{};
    run_pass(s, path, [&] {
        return pkt64::visit_range(
            s, r, to.room,
            [&](pkt64::Block const& b) {
                // One scratch per thread, made at its first block.
                thread_local std::unique_ptr<Scratch> scratch;
                if (!scratch) scratch = std::make_unique<Scratch>();
                write_records(to, *scratch, b.packets, b.first_pkt_cnt, b.at);
                return 0;
            },
            &got);
    });
    return got;
}

pkt64::KindCounts second_pass(pkt64::Scan& s, pkt64::PacketRange r, pkt64::EventColumns const& ev,
                              pkt64::TagColumns const& tags, py::object const& path)
{
    pkt64::KindCounts got{};
    run_pass(s, path, [&] { return pkt64::decode_range(s, r, ev, tags, &got); });
    return got;
}

}  // namespace pkt64py
