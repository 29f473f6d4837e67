/*
 * Runs the scan and the decoding of an input off the calling thread, where signals can stop them
 * and a Python callable can follow their progress. The calls nest: second_pass hands its decoding
 * to run_pass, which lends the scan a stop flag and a counter and goes through run_tracked to
 * run_interruptible. first_pass calls run_tracked directly, and only when indexed_scan has found
 * no usable index. Callers hold the GIL on entry.
 */
#include "passes.h"

#include "bind.h"
#include "errors.h"
#include "interrupt.h"

#include <pkt64/index.h>

#include <atomic>

namespace pkt64py {

namespace {

// The calling thread's sink, a strong reference (or null), changed only with
// the GIL. A thread that ends with one set leaves it to the interpreter's end.
thread_local PyObject* sink = nullptr;

void set_progress(py::object const& to)
{
    PyObject* const old = sink;
    sink = to.is_none() ? nullptr : to.inc_ref().ptr();
    // Dropped only once the new sink is in place: this may run Python code, which could come back
    // here and must not find a dead pointer.
    Py_XDECREF(old);
}

}  // namespace

void bind_passes(py::module_& m)
{
    m.def("set_progress", &set_progress, py::arg("sink"),
          "set_progress(sink): sink(stage, bytes) is told of the passes of this thread's calls (None: nothing)");
}

int run_tracked(char const* stage,
                std::function<int(std::atomic<bool> const* stop, std::atomic<std::uint64_t>* progress)> const& work)
{
    if (sink == nullptr) return run_interruptible([&](std::atomic<bool> const* stop) { return work(stop, nullptr); });
    std::atomic<std::uint64_t> done{0};
    // The tick runs Python code, which may call set_progress and drop the sink's reference in
    // mid-pass; this one keeps the callable alive.
    py::object const to = py::reinterpret_borrow<py::object>(sink);  // held while the pass runs
    return run_interruptible([&](std::atomic<bool> const* stop) { return work(stop, &done); },
                             [&] { to(stage, done.load(std::memory_order_relaxed)); });
}

void run_pass(pkt64::Scan& s, py::object const& path, char const* stage, std::function<int()> const& work)
{
    int const err = run_tracked(stage, [&](std::atomic<bool> const* stop, std::atomic<std::uint64_t>* progress) {
        s.options.stop = stop;
        s.options.progress = progress;
        int const rc = work();
        // Both pointers aim at locals of the call now ending, the flag in run_interruptible and
        // the counter in run_tracked, while the scan lives on.
        s.options.stop = nullptr;
        s.options.progress = nullptr;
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
    if (indexed_scan(s, in, po, path, name)) return s;
    int const err = run_tracked("scan", [&](std::atomic<bool> const* stop, std::atomic<std::uint64_t>* progress) {
        po.stop = stop;
        po.progress = progress;
        return pkt64::scan_packets(s, in, po);
    });
    s.options.stop = nullptr;
    s.options.progress = nullptr;
    if (err != 0) raise_os_error(err, path);
    return s;
}

bool indexed_scan(pkt64::Scan& s, pkt64::Input in, pkt64::ParallelOptions const& po, py::object const& path,
                  std::string const* name)
{
    if (name != nullptr && in.file != nullptr) {
        // For a file named a.bin this is a.bin.pkt64i: the suffix is added, not exchanged.
        std::string const index = *name + ".pkt64i";
        int rc = 0;
        {
            Unlocked nogil;
            rc = pkt64::load_index(s, in, index.c_str(), po);
        }
        if (rc == 0) return true;
        if (rc == pkt64::index_stale || rc == pkt64::index_damaged) {
            std::string const why =
                rc == pkt64::index_stale ? "describes another state of its file" : "is damaged or not an index";
            std::string const msg = "pkt64: the index " + index + " " + why + "; reading the file instead";
            // Nonzero when Python's warning filters turn the warning into an exception, which then
            // propagates instead of the fallback to reading.
            if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
        } else if (rc == pkt64::input_changed) {
            raise_os_error(rc, path);
        }
        // Any other: no index, or none that can be read; the scan decides.
    }
    return false;
}

pkt64::KindCounts second_pass(pkt64::Scan& s, pkt64::PacketRange r, Records const& to, py::object const& path)
{
    pkt64::KindCounts got{};
    run_pass(s, path, "decode", [&] {
        return pkt64::visit_range(
            s, r, to.room,
            [&](pkt64::Block const& b) {
                // The block is const and write_records advances the time it is given, so it gets a
                // copy.
                pkt64::TimeState time = b.time;
                write_records(to, b.packets, b.first_pkt_cnt, b.at, time);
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
    run_pass(s, path, "decode", [&] { return pkt64::decode_range(s, r, ev, tags, &got); });
    return got;
}

}  // namespace pkt64py
