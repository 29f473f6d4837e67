#include "interrupt.h"

namespace pkt64py {

void check_signals()
{
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace pkt64py
