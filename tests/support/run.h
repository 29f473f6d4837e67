// Runs a built program as a user would and captures what the user sees.
#ifndef PKT64_TESTS_RUN_H
#define PKT64_TESTS_RUN_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pkt64::test {

enum class Stdout {
    capture,      // a file, read back into Result::out
    to_path,      // opened from Options::stdout_path (e.g. /dev/full)
    closed,       // descriptor 1 closed
    broken_pipe,  // a pipe whose reading end is already closed
};

// What the platform lets a test do to a program.
#if defined(_WIN32)
inline constexpr bool posix = false;
#else
inline constexpr bool posix = true;
#endif

struct Options {
    Stdout stdout_kind = Stdout::capture;
    std::string stdout_path;
    std::filesystem::path cwd;  // empty: the test's own
};

struct Result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
};

#if !defined(_WIN32)
// In a child process: replaces it with `program` and `argv` (through the
// emulator of a cross build), with an empty environment. Returns only on
// failure.
void exec_program(std::string const& program, std::vector<std::string> const& argv);
#endif

// argv[0] is passed as given; an empty argv runs the program with no
// argument vector at all (not on Windows, which always passes a command
// line). On Windows standard output is in text mode: Result::out holds it
// with each CR LF read back as LF, and shows a bare LF as a mismatch.
Result run(std::string const& program, std::vector<std::string> const& argv, Options const& opt = {});

// True when the tests run under valgrind, which shows the programs its own
// argv[0] and flags an empty argument vector: cases about argv[0] are skipped.
bool under_valgrind();

// A fresh, empty directory for one test, removed by the caller at will.
std::filesystem::path fresh_dir(std::string const& name);

// A name in the temporary directory that is this process's own, so that
// test binaries of several builds run at once never share a file.
std::filesystem::path temp_path(std::string const& name);

std::string read_file(std::filesystem::path const& p);
void write_file(std::filesystem::path const& p, std::string const& bytes);

// Packets as file bytes, each word least significant byte first. Written out
// here rather than taken from the library, so tests check its byte order.
struct Words {
    std::uint32_t ew1, ew2;
};
std::string le_bytes(std::vector<Words> const& packets);

}  // namespace pkt64::test

#endif
