#include "progress.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#else
#include <csignal>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace pkt64::info::progress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto redraw_every = std::chrono::milliseconds(250);

bool stderr_is_terminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(2) != 0;
#endif
}

// The columns of the terminal, less one so that a full line never wraps.
std::size_t width()
{
#if !defined(_WIN32)
    winsize ws{};
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col - 1u;
#endif
    return 79;
}

struct State {
    std::mutex m;
    std::condition_variable wake;
    std::thread ticker;
    bool stop = false;
    std::string name, doing;
    std::uint64_t total = 0;
    Clock::time_point since;
    std::size_t drawn = 0;  // the length of the line on the screen
};

// Never destroyed: a line still shown when the process ends must not take
// it down with it.
State& state = *new State;
std::atomic<bool> active{false};
std::atomic<std::uint64_t> done{0};

// Draws the line over the one before. Called with the mutex held.
void draw(State& s)
{
    char how[48];
    std::uint64_t const n = done.load(std::memory_order_relaxed);
    if (s.total != 0)
        std::snprintf(how, sizeof how, "%u%%", static_cast<unsigned>(100 * std::min(n, s.total) / s.total));
    else if (n != 0)
        std::snprintf(how, sizeof how, "%llu MiB", static_cast<unsigned long long>(n >> 20));
    else
        std::snprintf(
            how, sizeof how, "%lld s",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s.since).count()));
    std::string const tail = ": " + s.doing + ", " + how;
    std::string name = s.name;
    std::size_t const room = width() - std::min(width(), tail.size() + 11);  // 11: "pkt64info: "
    if (name.size() > room)
        name = "..." + name.substr(name.size() - std::min(name.size(), room - std::min(room, std::size_t{3})));
    std::string line = "\rpkt64info: " + name + tail;
    std::size_t const size = line.size() - 1;
    if (size < s.drawn) line.append(s.drawn - size, ' ');
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    s.drawn = size;
}

void tick()
{
    std::unique_lock<std::mutex> lock(state.m);
    while (!state.stop) {
        state.wake.wait_for(lock, redraw_every);
        if (!state.stop) draw(state);
    }
}

}  // namespace

void begin(char const* name, char const* doing, std::uint64_t total)
{
    static bool const on = stderr_is_terminal();
    if (!on) return;
    {
        std::lock_guard<std::mutex> lock(state.m);
        state.name = name;
        state.doing = doing;
        state.total = total;
        state.since = Clock::now();
        done.store(0, std::memory_order_relaxed);
        draw(state);
    }
    if (active.exchange(true)) return;
    state.stop = false;
#if defined(_WIN32)
    state.ticker = std::thread(tick);
#else
    // The thread takes no signal: pkt64info's handlers run on the threads
    // that do the work, which hold them off where they must.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    state.ticker = std::thread(tick);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

void advance(std::uint64_t n)
{
    if (active.load(std::memory_order_relaxed)) done.fetch_add(n, std::memory_order_relaxed);
}

void end()
{
    if (!active.load()) return;
    {
        std::lock_guard<std::mutex> lock(state.m);
        state.stop = true;
    }
    state.wake.notify_one();
    state.ticker.join();
    std::string const blank = "\r" + std::string(state.drawn, ' ') + "\r";
    std::fputs(blank.c_str(), stderr);
    std::fflush(stderr);
    state.drawn = 0;
    active.store(false);
}

bool shown() { return active.load(); }

}  // namespace pkt64::info::progress
