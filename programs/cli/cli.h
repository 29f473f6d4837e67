// What both programs need from their console, and nothing of the format.
#ifndef PKT64_PROGRAMS_CLI_H
#define PKT64_PROGRAMS_CLI_H

#include <cstdio>

namespace pkt64::cli {

// The invoked name for the usage line: argv[0], or `fallback` when the
// platform passed no name (an empty argument vector or an empty string).
char const* program_name(int argc, char** argv, char const* fallback);

// True when standard output is a terminal, where a reader should show each
// line as soon as it is made.
bool stdout_is_terminal();

// True when standard output is a pipe or a socket, where another program
// reads at its own pace.
bool stdout_is_pipe();

// Closes `f` and returns true when everything written to it has reached its
// destination: no write failed earlier (the error indicator), the data still
// buffered went out (the flush), and the close itself succeeded (a device or
// network file system may report failure only there).
bool finish_stream(std::FILE* f);

// Ends the program's use of standard output and returns the exit status:
// `status` when everything printed has reached the stream's destination;
// otherwise 1, after writing "Write error on standard output" to standard
// error. A write failure can surface only here (at the final flush or
// close), so every exit path goes through this. Built on finish_stream.
int finish_stdout(int status);

}  // namespace pkt64::cli

#endif  // PKT64_PROGRAMS_CLI_H
