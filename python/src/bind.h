// What each file of the module binds into pkt64._pkt64, called in turn by
// PYBIND11_MODULE (module.cpp).
#ifndef PKT64_PYTHON_BIND_H
#define PKT64_PYTHON_BIND_H

// Every file that binds includes pybind11's conversions of the standard
// containers, so that each type converts alike in all of them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace pkt64py {

void bind_records(pybind11::module_& m);  // the dtypes
void bind_errors(pybind11::module_& m);
void bind_whole(pybind11::module_& m);   // whole files and bytes in memory
void bind_stream(pybind11::module_& m);  // FileReader
void bind_chunks(pybind11::module_& m);  // what pkt64.dask reads
void bind_encode(pybind11::module_& m);
void bind_windows(pybind11::module_& m);  // windows of time and of packets, the index
void bind_frames(pybind11::module_& m);   // frames of elapsed time
void bind_passes(pybind11::module_& m);   // the progress of the passes (passes.h)

}  // namespace pkt64py

#endif  // PKT64_PYTHON_BIND_H
