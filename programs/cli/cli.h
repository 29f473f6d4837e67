// What the programs need from their console and their command line, and
// nothing of the format.
#ifndef PKT64_PROGRAMS_CLI_H
#define PKT64_PROGRAMS_CLI_H

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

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

// An option a program takes: its name as given ("--json", "-o") and
// whether the next argument is its value.
struct OptionSpec {
    char const* name;
    bool takes_value;
};

// What a program's command line parser is told about it.
struct Program {
    char const* name;     // as messages name it: "pkt64info"
    char const* version;  // printed by --version as "NAME (pkt64) VERSION"
    char const* usage;    // the usage line, with its newline
    char const* help;     // printed by --help after the usage line and a blank line
};

// Walks the arguments: "--" ends the options; --help and --version print
// their text; each option of `options` is handed to take(name, value),
// with value null for one that takes none, which returns false once it has
// said on standard error what is wrong; any other argument that starts with
// '-' (but "-" alone) is an unknown option; the rest are files, in order.
// Returns -1 to go on, 0 after --help or --version, 2 for a usage error
// (its message and the usage line written to standard error).
int parse_options(int argc, char** argv, Program const& p, std::span<OptionSpec const> options,
                  std::function<bool(std::string const& name, char const* value)> const& take,
                  std::vector<char const*>& files);

// The value of --threads: a number from 0 (as many as help) to 1024. When
// it is not, says so on standard error, with the usage line, and returns
// false.
bool threads_value(Program const& p, char const* value, unsigned& threads);

// A whole decimal number from 0 to `most`, digits only.
bool whole_number(char const* value, unsigned long long most, unsigned long long& n);

}  // namespace pkt64::cli

#endif  // PKT64_PROGRAMS_CLI_H
