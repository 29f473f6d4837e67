// A progress line on standard error while pkt64info reads or writes a file,
// when standard error is a terminal, and nothing at all otherwise: a user
// who waits sees what the program is doing, and a script's output is never
// touched. The line is drawn at once, redrawn in place a few times a second
// by a thread of its own, and erased when the work is done, before anything
// else is printed.
#ifndef PKT64_INFO_PROGRESS_H
#define PKT64_INFO_PROGRESS_H

#include <cstdint>

namespace pkt64::info::progress {

// Shows `name: doing` with how far it has got: a percentage of `total`
// units when that is known (not 0); else the MiB counted by advance(); else
// the seconds since it began. A line already shown takes the new words.
void begin(char const* name, char const* doing, std::uint64_t total);

// Counts `n` more units, or bytes when the total is not known. Any thread.
void advance(std::uint64_t n);

// Erases the line. Nothing happens when none is shown.
void end();

// True while a line is shown; a signal handler may ask.
bool shown();

}  // namespace pkt64::info::progress

#endif  // PKT64_INFO_PROGRESS_H
