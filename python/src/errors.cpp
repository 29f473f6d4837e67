#include "errors.h"

#include "bind.h"

#include <pkt64/parallel.h>

#include <cerrno>

namespace pkt64py {

[[noreturn]] void raise_os_error(int err, py::object const& path)
{
    if (err == pkt64::input_changed) {
        // Not the system's words for the value, which speak of a stale
        // handle: what happened, naming the file.
        py::object const e = path.is_none() ? py::handle(PyExc_OSError)(err, "the input changed while it was read")
                                            : py::handle(PyExc_OSError)(err, "changed while it was read", path);
        PyErr_SetObject(PyExc_OSError, e.ptr());
        throw py::error_already_set();
    }
    errno = err;
    if (path.is_none())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

void bind_errors(py::module_& m) { m.attr("INPUT_CHANGED") = pkt64::input_changed; }

}  // namespace pkt64py
