// Streams that fail on demand, to drive the failure paths of code that takes
// a FILE*: a read that fails at a chosen byte, reads that a signal
// interrupts, a write that is refused from a chosen byte on, a close that
// fails. Built on glibc's fopencookie; where the
// C library has nothing like it, the streams cannot be made and the tests
// that need them skip themselves.
#ifndef PKT64_TESTS_FAILING_STREAM_H
#define PKT64_TESTS_FAILING_STREAM_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace pkt64::test {

#if defined(__GLIBC__)
inline constexpr bool have_failing_streams = true;
#else
inline constexpr bool have_failing_streams = false;
#endif
inline constexpr char no_failing_streams[] =
    "no fopencookie in this C library: streams that fail on demand cannot be made";

inline constexpr std::size_t never = static_cast<std::size_t>(-1);

// The source behind a failing input stream, and what was asked of it. It
// must outlive the stream.
struct FailingInput {
    std::string bytes;            // served in order; then the end of the input
    std::size_t fail_at = never;  // the read that would deliver this byte fails instead, with EIO
    std::size_t chunk = 0;        // at most this many bytes per read, as a pipe hands them out; 0: all that is asked
    // Only the failed read fails; later reads go on from the same byte, as
    // after a fault injected into one system call. Otherwise every read from
    // the failure on fails.
    bool fails_once = false;
    // Signals that interrupt reads: the read that would deliver the byte at
    // each of these positions, in ascending order, fails with EINTR instead,
    // once for each time the position is named, and then the stream goes on
    // from that byte. A position at the end interrupts the read that would
    // find the end.
    std::vector<std::size_t> interrupt_at;

    std::size_t interrupted = 0;  // reads that failed with EINTR: the first so many of interrupt_at
    std::size_t pos = 0;
    bool failed = false;
    std::size_t reads_after_failure = 0;  // any read asked for once a read has failed
};

// A read-only stream over `src`, or nullptr without fopencookie.
std::FILE* open_failing_input(FailingInput& src);

// The destination behind a failing output stream. It must outlive the stream.
struct FailingOutput {
    std::size_t fail_at =
        never;  // bytes before this one are taken; a write that reaches it is refused (EIO), and every later one
    bool close_fails =
        false;              // the close reports failure (as a network file system may), after taking what was flushed
    bool buffered = false;  // buffered as fopen makes a file; otherwise unbuffered, as pkt64dump's standard output

    std::string written;                   // every byte taken
    bool failed = false;                   // a write was refused
    std::size_t writes_after_failure = 0;  // any write asked for once one was refused
};

// A write-only stream into `dst`, or nullptr without fopencookie.
std::FILE* open_failing_output(FailingOutput& dst);

}  // namespace pkt64::test

#endif
