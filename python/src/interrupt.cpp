#include "interrupt.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace pkt64py {

bool finalizing()
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void park()
{
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

Unlocked::Unlocked() : state_(PyEval_SaveThread()) {}

Unlocked::~Unlocked() noexcept(false)
{
    if (finalizing()) park();
    PyEval_RestoreThread(state_);
}

Locked::Locked()
{
    if (finalizing()) park();
    state_ = PyGILState_Ensure();
}

Locked::~Locked() { PyGILState_Release(state_); }

void check_signals()
{
    Locked gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {

// The thread that runs the work, stopped and joined whenever its scope is
// left: by an exception, or by the interpreter ending the thread that owns
// it.
struct Worker {
    std::atomic<bool>& stop;
    std::thread t;

    void join()
    {
        if (t.joinable()) t.join();
    }
    ~Worker()
    {
        stop = true;
        join();
    }
};

}  // namespace

int run_interruptible(std::function<int(std::atomic<bool> const* stop)> const& work, std::function<void()> const& tick)
{
    using clock = std::chrono::steady_clock;
    clock::time_point next_tick = clock::now() + std::chrono::milliseconds(tick_ms);
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::exception_ptr failed;  // what the work threw
    int unstarted = 0;          // why the thread did not start: an errno value
    {
        Unlocked nogil;
        Worker w{stop, {}};
        try {
            w.t = std::thread([&] {
                int r = 0;
                std::exception_ptr e;
                try {
                    r = work(&stop);
                } catch (...) {
                    e = std::current_exception();
                }
                std::lock_guard<std::mutex> lock(m);
                rc = r;
                failed = e;
                done = true;
                cv.notify_one();
            });
        } catch (std::system_error const& e) {
            unstarted = e.code().value() != 0 ? e.code().value() : EAGAIN;
        }
        while (unstarted == 0) {
            {
                std::unique_lock<std::mutex> lock(m);
                if (cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return done; })) break;
            }
            if (finalizing()) {
                // No handler runs any more: stop the work, then wait for the
                // end of the process.
                stop = true;
                w.join();
                park();
            }
            Locked gil;
            bool const ticks = tick && clock::now() >= next_tick;
            try {
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                if (ticks) {
                    tick();
                    next_tick = clock::now() + std::chrono::milliseconds(tick_ms);
                }
            } catch (...) {
                stop = true;
                {
                    Unlocked again;
                    w.join();
                }
                throw;
            }
        }
        w.join();
    }
    if (unstarted == 0 && !failed && tick) tick();
    if (unstarted != 0) {
        // As OSError(errno, message), which makes the subclass of the value
        // (BlockingIOError for EAGAIN, as os.fork's).
        std::string const why = "cannot start a thread: " + std::system_category().message(unstarted);
        PyErr_SetObject(PyExc_OSError, py::make_tuple(unstarted, why).ptr());
        throw py::error_already_set();
    }
    if (failed) std::rethrow_exception(failed);
    return rc;
}

}  // namespace pkt64py
