// Long work that Python's signal handlers can interrupt.
#ifndef PKT64_PYTHON_INTERRUPT_H
#define PKT64_PYTHON_INTERRUPT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pkt64py {

namespace py = pybind11;

// ---------------------------------------------------------------- interruptible work
//
// Long work runs on a thread of its own while the calling thread, the main
// one when Python's signal handlers are to run, wakes every few milliseconds
// to run them with the GIL. A handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the work, which ends within a block, and its
// exception propagates; no thread is left running.

template <typename Work>
int run_interruptible(Work work)
{
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    {
        py::gil_scoped_release nogil;
        std::thread t([&] {
            int const r = work(&stop);
            std::lock_guard<std::mutex> lock(m);
            rc = r;
            done = true;
            cv.notify_one();
        });
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m);
                if (cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return done; })) break;
            }
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                stop = true;
                {
                    py::gil_scoped_release again;
                    t.join();
                }
                throw py::error_already_set();
            }
        }
        t.join();
    }
    return rc;
}

// Runs Python's signal handlers, with the GIL, from code that runs without
// it; the exception of a handler that raises propagates.
void check_signals();

}  // namespace pkt64py

#endif  // PKT64_PYTHON_INTERRUPT_H
