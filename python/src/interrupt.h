// The GIL let go while the library works, and taken back safely; long work
// that Python's signal handlers can stop.
//
// Once the interpreter is finalising (Py_FinalizeEx, at exit), any thread but
// the finalising one that takes the GIL is ended by the interpreter with
// pthread_exit, which unwinds the thread's C++ frames: through a noexcept
// destructor (pybind11's gil_scoped_release takes the GIL in one), or past a
// std::thread still joinable, that is std::terminate and an abort. That
// thread may be a daemon thread, or one that the exit stopped waiting for
// (Ctrl-C at exit). So the GIL is never taken here while the interpreter is
// finalising: the thread instead stops its work, waits for every piece of
// work it handed to another thread, and waits for the process to end, never
// to return to Python (as
// newer interpreters have such threads do by themselves). Only a
// finalisation that begins within the instant between the check and the
// taking of the GIL reaches pthread_exit; its unwinding then finds no
// std::thread joinable and no noexcept frame (unless it starts while an
// exception is already on its way out, which still ends in std::terminate).
#ifndef PKT64_PYTHON_INTERRUPT_H
#define PKT64_PYTHON_INTERRUPT_H

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>

namespace pkt64py {

namespace py = pybind11;

// Whether the interpreter is being finalised. Needs no GIL.
bool finalizing();

// Waits, without the GIL, until the process ends; never returns.
[[noreturn]] void park();

// The GIL let go for the life of the object (call with the GIL held), as
// pybind11's gil_scoped_release, and taken back at the end unless the
// interpreter is finalising: then the thread parks.
class Unlocked {
public:
    Unlocked();
    ~Unlocked() noexcept(false);
    Unlocked(Unlocked const&) = delete;
    Unlocked& operator=(Unlocked const&) = delete;

private:
    PyThreadState* state_;
};

// The GIL taken again for the life of the object, within an Unlocked; the
// thread parks instead when the interpreter is finalising.
class Locked {
public:
    Locked();
    ~Locked();
    Locked(Locked const&) = delete;
    Locked& operator=(Locked const&) = delete;

private:
    PyGILState_STATE state_;
};

// Runs Python's signal handlers, with the GIL, from code within an Unlocked;
// the exception of a handler that raises propagates.
void check_signals();

// Runs work(stop) without the GIL on another thread (one kept between calls
// for such work, idle once it is done), while the calling thread, the main
// one when Python's signal handlers are to run, wakes every few
// milliseconds to run them. A handler that raises (Ctrl-C's
// KeyboardInterrupt) sets `stop`, which ends the work within a block, and
// its exception propagates once the work has ended; no thread is left
// running. Returns what the work returned. A thread that cannot be started
// raises OSError with the system's reason. `tick`, when given, runs with the
// GIL every tick_interval while the work runs, and once after it has ended
// (not after a handler has raised); an exception of its own stops the work
// as a handler's does.
int run_interruptible(std::function<int(std::atomic<bool> const* stop)> const& work,
                      std::function<void()> const& tick = {});

// How often run_interruptible runs its tick: a progress bar's updates, a
// few times a second.
inline constexpr int tick_ms = 150;

}  // namespace pkt64py

#endif  // PKT64_PYTHON_INTERRUPT_H
