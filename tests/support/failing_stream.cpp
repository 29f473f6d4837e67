/*
 * Makes stdio streams whose reads, writes and close run through callbacks, so a test meets its
 * chosen fault through an ordinary FILE*. The caller's struct is the cookie: the callbacks take
 * their settings from it and record progress and failures in it, where the test can look
 * afterwards.
 */
#include "failing_stream.h"

#include <algorithm>
#include <cerrno>

#if defined(__GLIBC__)
#include <sys/types.h>
#endif

namespace pkt64::test {

#if defined(__GLIBC__)
namespace {

ssize_t read_cookie(void* cookie, char* buf, std::size_t size)
{
    auto& s = *static_cast<FailingInput*>(cookie);
    // Comes before the failure check, so a position that is also fail_at is interrupted first.
    // Each call uses up one entry: {4, 4} interrupts twice at byte 4.
    if (s.interrupted < s.interrupt_at.size() && s.interrupt_at[s.interrupted] <= s.pos) {
        ++s.interrupted;
        errno = EINTR;
        return -1;
    }
    if (s.failed) {
        ++s.reads_after_failure;
        if (!s.fails_once) {
            errno = EIO;
            return -1;
        }
    } else if (s.pos == s.fail_at) {
        s.failed = true;
        errno = EIO;
        return -1;
    }
    std::size_t n = std::min(size, s.bytes.size() - s.pos);
    if (s.chunk != 0) n = std::min(n, s.chunk);
    // Ends the read just before the fault: with pos 0 and fail_at 10, a 4096-byte request gets at
    // most 10 bytes.
    if (!s.failed && s.fail_at > s.pos) n = std::min(n, s.fail_at - s.pos);
    // Cannot wrap, since an entry at or below pos has already returned above.
    if (s.interrupted < s.interrupt_at.size()) n = std::min(n, s.interrupt_at[s.interrupted] - s.pos);
    s.bytes.copy(buf, n, s.pos);
    s.pos += n;
    return static_cast<ssize_t>(n);
}

// A write that reaches fail_at takes the bytes before it and returns short,
// which the stream records as an error; every later write is refused.
ssize_t write_cookie(void* cookie, char const* buf, std::size_t size)
{
    auto& d = *static_cast<FailingOutput*>(cookie);
    if (d.failed) ++d.writes_after_failure;
    // The inner min stops the subtraction wrapping. With fail_at 10 and 8 bytes written, a write
    // of 5 takes 2.
    std::size_t const n = d.failed ? 0 : std::min(size, d.fail_at - std::min(d.fail_at, d.written.size()));
    d.written.append(buf, n);
    if (n < size) {
        d.failed = true;
        errno = EIO;
    }
    return static_cast<ssize_t>(n);
}

int close_cookie(void* cookie)
{
    if (!static_cast<FailingOutput*>(cookie)->close_fails) return 0;
    errno = EIO;
    return -1;
}

}  // namespace

std::FILE* open_failing_input(FailingInput& src)
{
    return fopencookie(&src, "rb", {read_cookie, nullptr, nullptr, nullptr});
}

std::FILE* open_failing_output(FailingOutput& dst)
{
    std::FILE* f = fopencookie(&dst, "wb", {nullptr, write_cookie, nullptr, close_cookie});
    // setvbuf has to precede any other operation on the stream.
    if (f != nullptr && !dst.buffered) std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

#else

std::FILE* open_failing_input(FailingInput&) { return nullptr; }
std::FILE* open_failing_output(FailingOutput&) { return nullptr; }

#endif

}  // namespace pkt64::test
