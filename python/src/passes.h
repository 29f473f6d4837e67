// The module's one use of the library's two passes (pkt64/parallel.h): every
// scan and second pass of the module runs here, on threads of the library's
// own while Python's signal handlers can stop it, and each failure is raised
// as an OSError naming the path.
#ifndef PKT64_PYTHON_PASSES_H
#define PKT64_PYTHON_PASSES_H

#include "records.h"

#include <pkt64/columns.h>
#include <pkt64/parallel.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace pkt64py {

namespace py = pybind11;

// Progress, for the long calls that show a bar: the Python side sets a sink
// for its thread (_pkt64.set_progress(sink), None to take it away) around a
// call, and every pass that the call makes on that thread then reports to
// it, with the GIL, a few times a second and once at the pass's end:
// sink(stage, bytes), `stage` "scan", "decode", "frames" or "index", and
// `bytes` the bytes of the input that the pass has done so far (see
// ParallelOptions::progress). A sink that raises stops the call with its
// exception. Without a sink the passes count nothing. (bind_passes, in
// bind.h, adds set_progress to the module.)

// run_interruptible for a pass: work(stop, progress), with `progress` the
// counter to give the library, reported to the thread's sink as `stage`
// (null when the thread has none).
int run_tracked(char const* stage,
                std::function<int(std::atomic<bool> const* stop, std::atomic<std::uint64_t>* progress)> const& work);

struct Options {
    unsigned threads;  // 0: as many as help
    bool recover;
    std::uint64_t slice_packets = 0;  // of a scan of the input: 0 for the library's choice
};

// The first pass over `in`: its end, counts, segments and gaps, and the
// input kept for the second. A read error raises OSError naming `path`
// (None: no filename). For a whole file whose `name` is given, a fresh index
// beside it (name + ".pkt64i") stands for the pass; one that is stale or
// damaged is named in a warning and left unused.
pkt64::Scan first_pass(pkt64::Input in, Options o, py::object const& path, std::string const* name = nullptr);

// The index part of first_pass: true, with `s` the scan it holds, when a
// fresh index lies beside the file `name`; false (after a warning for a
// stale or damaged one) when the file is to be read.
bool indexed_scan(pkt64::Scan& s, pkt64::Input in, pkt64::ParallelOptions const& po, py::object const& path,
                  std::string const* name);

// The second pass: the packets of `r` decoded into records or columns with
// room for them (s.counts for the whole range, pkt64::range_room for any),
// and how many of each kind they received. An input that no longer holds
// what the scan found raises the OSError of input_changed.
pkt64::KindCounts second_pass(pkt64::Scan& s, pkt64::PacketRange r, Records const& to, py::object const& path);
pkt64::KindCounts second_pass(pkt64::Scan& s, pkt64::PacketRange r, pkt64::EventColumns const& ev,
                              pkt64::TagColumns const& tags, py::object const& path);

// Any other second pass, work() over the scan `s` as count_frames is: run
// with s.options' stop flag and progress counter set (reported as `stage`);
// an error raises OSError naming `path`.
void run_pass(pkt64::Scan& s, py::object const& path, char const* stage, std::function<int()> const& work);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_PASSES_H
