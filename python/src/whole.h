// Whole inputs on many threads: a regular file or bytes in memory scanned,
// then decoded into arrays of the exact size.
#ifndef PKT64_PYTHON_WHOLE_H
#define PKT64_PYTHON_WHOLE_H

#include "records.h"

#include <pkt64/columns.h>
#include <pkt64/parallel.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace pkt64py {

namespace py = pybind11;

struct Options {
    unsigned threads;
    bool recover;
};

struct VisitCtx {
    Records records;
};

pkt64::ColumnCounts visit_records(void* ctx, pkt64::Block const& b);

// The first pass over `in`; OSError names `path`.
pkt64::Scan scan_input(pkt64::Input in, Options o, py::object const& path);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_WHOLE_H
