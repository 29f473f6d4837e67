#include "passes.h"

#include "errors.h"
#include "interrupt.h"

#include <pkt64/index.h>

#include <atomic>
#include <memory>

namespace pkt64py {

void run_pass(pkt64::Scan& s, py::object const& path, std::function<int()> const& work)
{
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        s.options.stop = stop;
        int const rc = work();
        s.options.stop = nullptr;
        return rc;
    });
    if (err != 0) raise_os_error(err, path);
}

pkt64::Scan first_pass(pkt64::Input in, Options o, py::object const& path, std::string const* name)
{
    pkt64::ParallelOptions po;
    po.threads = o.threads;
    po.recover = o.recover;
    po.slice_packets = o.slice_packets;
    pkt64::Scan s;
    if (name != nullptr && in.file != nullptr) {
        std::string const index = *name + ".pkt64i";
        int rc = 0;
        {
            Unlocked nogil;
            rc = pkt64::load_index(s, in, index.c_str(), po);
        }
        if (rc == 0) return s;
        if (rc == pkt64::index_stale || rc == pkt64::index_damaged) {
            std::string const why =
                rc == pkt64::index_stale ? "describes another state of its file" : "is damaged or not an index";
            std::string const msg = "pkt64: the index " + index + " " + why + "; reading the file instead";
            if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
        } else if (rc == pkt64::input_changed) {
            raise_os_error(rc, path);
        }
        // Any other: no index, or none that can be read; the scan decides.
    }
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
                pkt64::TimeState time = b.time;
                write_records(to, *scratch, b.packets, b.first_pkt_cnt, b.at, time);
                return 0;
            },
            &got, timed(to.events));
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
