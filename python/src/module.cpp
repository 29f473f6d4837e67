// pkt64._pkt64: the compiled core of the Python package.
//
// A thin layer over the library. A regular file, or bytes in memory, is
// scanned and decoded on many threads by the parallel decoder, straight into
// numpy structured arrays of the exact size; a pipe or a device is read as a
// stream, into arrays that grow in place. The GIL is held only to allocate
// or resize an array and to run signal handlers; reading and decoding run
// without it. The friendly API (results, errors, docstrings) is pkt64's
// __init__.py; this module gives it arrays, counts and ends.
//
// Each file of python/src binds its part (bind.h); this one makes the module.
#include "bind.h"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(_pkt64, m)
{
    m.doc() = "The compiled core of pkt64: reading, decoding and encoding into numpy arrays. Use pkt64 itself.";

    pkt64py::bind_records(m);
    pkt64py::bind_errors(m);
    pkt64py::bind_whole(m);
    pkt64py::bind_stream(m);
    pkt64py::bind_chunks(m);
    pkt64py::bind_encode(m);
    pkt64py::bind_windows(m);
    pkt64py::bind_frames(m);
    pkt64py::bind_passes(m);
}
