// Streams: pipes, devices, files and binary file objects read in one pass,
// batch by batch.
#ifndef PKT64_PYTHON_STREAM_H
#define PKT64_PYTHON_STREAM_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace pkt64py {

namespace py = pybind11;

// A whole file read as a stream in one pass, into an event array (with
// `columns`, columns of the fields of `events`) made for the most events
// the file can hold and cut to size in place at the end.
py::object read_stream(std::string const& name, py::object path, py::dtype events, bool columns);

// A regular file read as a stream in one pass into the caller's records
// (out=, as tables_over takes them). Arrays too short for the file are
// found as they fill: the file is then scanned, to name the size needed in
// the ValueError; what they hold is then part of the file.
py::object read_stream_into(std::string const& name, py::object path, py::dtype events, py::sequence const& out);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_STREAM_H
