// Errors raised as Python's own file functions raise them.
#ifndef PKT64_PYTHON_ERRORS_H
#define PKT64_PYTHON_ERRORS_H

#include <pybind11/pybind11.h>

namespace pkt64py {

namespace py = pybind11;

// Raises OSError (or the subclass its errno calls for) for `path`, as
// Python's own file functions do.
[[noreturn]] void raise_os_error(int err, py::object const& path);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_ERRORS_H
