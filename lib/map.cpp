#include "map.h"

#include <pkt64/parallel.h>

#include <atomic>
#include <bit>
#include <cstdint>

#include <sys/stat.h>
#include <sys/types.h>

#if !defined(_WIN32)
#include <csetjmp>
#include <csignal>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pkt64::map {

bool still_holds(PacketFile const& f, std::uint64_t end)
{
#if defined(_WIN32)
    struct _stat64 st {};
    return ::_fstat64(f.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= end;
#else
    struct stat st {};
    return ::fstat(f.fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= end;
#endif
}

#if defined(_WIN32)

bool map_file(Mapping& m, PacketFile const&, std::uint64_t, std::uint64_t, Advice)
{
    m = {};
    return false;
}

void unmap(Mapping& m) { m = {}; }

bool identify(Identity& id, PacketFile const&)
{
    id = {};
    return false;
}

bool same_file(Identity const&, PacketFile const&) { return false; }

int guarded_call(Mapping const&, void (*fn)(void*), void* ctx)
{
    fn(ctx);
    return 0;
}

#else

namespace {

// What this thread reads inside guarded_call: the pages mapped, and where
// a fault on them goes back to. Plain data, so that the handler finds it
// without anything being made for it.
struct Guard {
    unsigned char const* lo;
    unsigned char const* hi;
    sigjmp_buf* jump;
};

thread_local Guard guard{nullptr, nullptr, nullptr};

// Threads inside guarded_call: while there are none, the handler passes
// every fault on without looking at its thread's Guard.
std::atomic<int> guards{0};

struct sigaction previous {};

// Where a SIGBUS goes that is not a guarded read's: to the handler that was
// there before ours, or else to the default action, which ends the process
// (with a core where it leaves one).
void pass_on(int sig, siginfo_t* info, void* ctx)
{
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(sig, info, ctx);
        return;
    }
    if (previous.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent by a process, and ignored
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(sig);
        return;
    }
    // A fault cannot be ignored: the default it is. The signal is blocked
    // in here, so it arrives as the handler returns, as would the fault's
    // own again at the instruction that made it.
    struct sigaction d {};
    d.sa_handler = SIG_DFL;
    sigemptyset(&d.sa_mask);
    sigaction(sig, &d, nullptr);
    raise(sig);
}

void on_sigbus(int sig, siginfo_t* info, void* ctx)
{
    if (guards.load(std::memory_order_relaxed) > 0 && info->si_code > 0) {
        Guard const& g = guard;
        auto const a = static_cast<unsigned char const*>(info->si_addr);
        if (g.jump != nullptr && a >= g.lo && a < g.hi) siglongjmp(*g.jump, 1);
    }
    pass_on(sig, info, ctx);
}

// Whether our handler is the process's: installed here the first time.
bool handler_in_place()
{
    static bool const installed = [] {
        struct sigaction a {};
        a.sa_sigaction = on_sigbus;
        sigemptyset(&a.sa_mask);
        // On the thread's own stack: a fault on a map is no stack overflow,
        // and valgrind grows no stack for a handler asked to run on another.
        a.sa_flags = SA_SIGINFO | SA_RESTART;
        return sigaction(SIGBUS, &a, &previous) == 0;
    }();
    struct sigaction now {};
    return installed && sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
           now.sa_sigaction == on_sigbus;
}

}  // namespace

bool map_file(Mapping& m, PacketFile const& f, std::uint64_t offset, std::uint64_t size, Advice a)
{
    m = {};
    // Packets are stored little-endian: only there do they lie in the map as
    // the host holds them.
    if constexpr (std::endian::native != std::endian::little) return false;
    // A 32-bit host's address space is too small to give a large file's
    // length away to a map and still hold the columns it decodes into.
    if constexpr (sizeof(void*) < 8) return false;
    if (size == 0 || f.fd < 0 || !handler_in_place()) return false;
    long const page_size = ::sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return false;
    std::uint64_t const page = static_cast<std::uint64_t>(page_size);
    std::uint64_t const lo = offset - offset % page;
    std::uint64_t const length = offset - lo + size;
    if (length < size || length > SIZE_MAX || lo > static_cast<std::uint64_t>(INT64_MAX)) return false;
    void* const p =
        ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, f.fd, static_cast<off_t>(lo));
    if (p == MAP_FAILED) return false;
    if (a != Advice::normal)
        ::madvise(p, static_cast<std::size_t>(length), a == Advice::sequential ? MADV_SEQUENTIAL : MADV_WILLNEED);
    m.base = p;
    m.length = static_cast<std::size_t>(length);
    m.data = static_cast<unsigned char const*>(p) + (offset - lo);
    m.offset = offset;
    m.size = size;
    return true;
}

void unmap(Mapping& m)
{
    if (m.base != nullptr) ::munmap(m.base, m.length);
    m = {};
}

bool identify(Identity& id, PacketFile const& f)
{
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return false;
    id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

bool same_file(Identity const& id, PacketFile const& f)
{
    Identity now;
    return identify(now, f) && now.device == id.device && now.inode == id.inode;
}

int guarded_call(Mapping const& m, void (*fn)(void*), void* ctx)
{
    // Nothing here is changed between sigsetjmp and a return to it but the
    // thread's Guard, so nothing needs to be volatile.
    sigjmp_buf jump;
    Guard& g = guard;
    g.lo = static_cast<unsigned char const*>(m.base);
    g.hi = g.lo + m.length;
    guards.fetch_add(1, std::memory_order_relaxed);
    if (sigsetjmp(jump, 0) != 0) {
        // Back from the handler, in which SIGBUS was blocked, and the mask
        // was not saved (which would cost a system call every time).
        g.jump = nullptr;
        guards.fetch_sub(1, std::memory_order_relaxed);
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return input_changed;
    }
    g.jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    fn(ctx);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g.jump = nullptr;
    guards.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

#endif

}  // namespace pkt64::map
