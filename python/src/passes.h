// The module's one use of the library's two passes (pkt64/parallel.h): every
// scan, count and second pass of the module runs here, on threads of the
// library's own while Python's signal handlers can stop it, and each failure
// is raised as an OSError naming the path.
#ifndef PKT64_PYTHON_PASSES_H
#define PKT64_PYTHON_PASSES_H

#include "records.h"

#include <pkt64/columns.h>
#include <pkt64/parallel.h>

#include <pybind11/pybind11.h>

#include <span>

namespace pkt64py {

namespace py = pybind11;

struct Options {
    unsigned threads;  // 0: as many as help
    bool recover;
};

// The inputs of the passes: a file read by offset, or a stream's bytes in
// memory, each alive while the passes read it.
pkt64::Input file_input(pkt64::PacketFile const& f);
pkt64::Input bytes_input(std::span<unsigned char const> bytes);

// The first pass over `in`: its end, counts, segments and gaps. A read error
// raises OSError naming `path` (None: no filename).
pkt64::Scan first_pass(pkt64::Input in, Options o, py::object const& path);

// The packets of each kind in `r`, a range of the scan `s` of `in`.
pkt64::ColumnCounts range_counts(pkt64::Scan const& s, pkt64::Input in, pkt64::PacketRange r, py::object const& path);

// The second pass: the packets of `r` decoded into records or columns made
// for its counts (range_counts; s.counts for the whole range). An input that
// no longer holds what the scan found raises the OSError of input_changed.
void second_pass(pkt64::Scan const& s, pkt64::Input in, pkt64::PacketRange r, Records const& to,
                 py::object const& path);
void second_pass(pkt64::Scan const& s, pkt64::Input in, pkt64::PacketRange r, pkt64::EventColumns const& ev,
                 pkt64::TagColumns const& tags, py::object const& path);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_PASSES_H
