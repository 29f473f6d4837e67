#include "interrupt.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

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

// The threads that run the work, kept from one call to the next: a window
// of a file is read in a few milliseconds, of which starting a thread and
// joining it again took a tenth. Each waits for the next work handed to it;
// a call whose every thread is busy starts one more. They are never ended
// (left to the process's end, named pkt64-pool as the library's own are),
// and a child made by fork, which has none of its parent's threads, starts
// its own.
class Runners {
public:
    // Hands `job` to an idle thread, started if none is. Returns 0, or the
    // errno value of a thread that could not be started.
    static int hand(std::function<void()>* job)
    {
        Runners& r = of_process();
        std::unique_lock<std::mutex> lock(r.m_);
        if (r.idle_ == 0) {
            try {
                std::thread([&r] { r.serve(); }).detach();
            } catch (std::system_error const& e) {
                return e.code().value() != 0 ? e.code().value() : EAGAIN;
            }
            ++r.idle_;
        }
        --r.idle_;  // the job's thread, from now on
        r.jobs_.push_back(job);
        lock.unlock();
        r.work_.notify_one();
        return 0;
    }

private:
    static long process_id()
    {
#if defined(_WIN32)
        return static_cast<long>(::_getpid());
#else
        return static_cast<long>(::getpid());
#endif
    }

    static Runners& of_process()
    {
        static std::atomic<Runners*> runners{nullptr};
        static std::mutex making;
        Runners* r = runners.load(std::memory_order_acquire);
        if (r != nullptr && r->pid_ == process_id()) return *r;
        std::lock_guard<std::mutex> lock(making);
        r = runners.load(std::memory_order_relaxed);
        if (r == nullptr || r->pid_ != process_id()) {
            r = new Runners;  // left to the process's end, as its threads are
            runners.store(r, std::memory_order_release);
        }
        return *r;
    }

    void serve()
    {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "pkt64-pool");
#endif
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            work_.wait(lock, [&] { return !jobs_.empty(); });
            std::function<void()>* const job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            (*job)();  // the job's last step tells its caller it is done: it is not touched after
            lock.lock();
            ++idle_;
        }
    }

    std::mutex m_;
    std::condition_variable work_;
    std::deque<std::function<void()>*> jobs_;
    std::size_t idle_ = 0;
    long pid_ = process_id();
};

// The work handed to a runner, stopped and waited for whenever its scope
// is left: by an exception, or by the interpreter ending the thread that
// owns it.
struct Worker {
    std::atomic<bool>& stop;
    std::mutex& m;
    std::condition_variable& cv;
    bool& done;
    bool handed = false;

    void join()
    {
        if (!handed) return;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        handed = false;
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
    std::function<void()> job = [&] {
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
    };
    {
        Unlocked nogil;
        Worker w{stop, m, cv, done};
        unstarted = Runners::hand(&job);
        w.handed = unstarted == 0;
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
