/*
 * Console and command-line helpers that report trouble on standard error and leave exiting to the
 * caller. parse_options walks the arguments once, handing options to the caller's callback and
 * collecting files; its result is either -1 or an exit status. A callback can check a value with
 * threads_value, which relies on whole_number. finish_stdout closes standard output, so it must
 * come after the last print.
 */
#include "cli.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pkt64::cli {

char const* program_name(int argc, char** argv, char const* fallback)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return fallback;
    return argv[0];
}

bool stdout_is_terminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

bool stdout_is_pipe()
{
#if defined(_WIN32)
    struct _stat st {};
    return _fstat(_fileno(stdout), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFIFO;
#else
    struct stat st {};
    return fstat(fileno(stdout), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
#endif
}

bool finish_stream(std::FILE* f)
{
    // ferror catches a write that failed earlier; fflush and fclose catch
    // data still buffered and a device that reports failure only on close.
    bool const failed_before = std::ferror(f) != 0;
    // Each result gets its own variable, so an earlier failure cannot short-circuit past fclose
    // and leave the stream open.
    bool const flush_failed = std::fflush(f) != 0;
    bool const close_failed = std::fclose(f) != 0;
    return !failed_before && !flush_failed && !close_failed;
}

int finish_stdout(int status)
{
    // A failed write replaces even a nonzero status: 2 becomes 1.
    if (finish_stream(stdout)) return status;
    std::fputs("Write error on standard output\n", stderr);
    return 1;
}

int parse_options(int argc, char** argv, Program const& p, std::span<OptionSpec const> options,
                  std::function<bool(std::string const& name, char const* value)> const& take,
                  std::vector<char const*>& files)
{
    bool more = true;  // options still come
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        // A lone "-" is a file, and after "--" so is "-x".
        if (!more || a.size() < 2 || a[0] != '-') {
            files.push_back(argv[i]);
            continue;
        }
        if (a == "--") {
            more = false;
            continue;
        }
        if (a == "--help") {
            std::printf("%s\n%s", p.usage, p.help);
            return 0;
        }
        if (a == "--version") {
            std::printf("%s (pkt64) %s\n", p.name, p.version);
            return 0;
        }
        OptionSpec const* o = nullptr;
        for (OptionSpec const& s : options)
            if (a == s.name) o = &s;
        if (o == nullptr) {
            std::fprintf(stderr, "%s: unknown option %s\n%s", p.name, a.c_str(), p.usage);
            return 2;
        }
        char const* value = nullptr;
        if (o->takes_value) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "%s: %s needs a value\n%s", p.name, a.c_str(), p.usage);
                return 2;
            }
            // The next argument is taken whatever it looks like: in "-o --help", "--help" is the
            // value.
            value = argv[++i];
        }
        if (!take(a, value)) return 2;
    }
    return -1;
}

bool whole_number(char const* value, unsigned long long most, unsigned long long& n)
{
    // strtoull would skip leading blanks and accept a sign, wrapping "-1" to a huge number; an
    // empty string also stops here.
    if (*value < '0' || *value > '9') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so a stale error would reject a good
    // number.
    errno = 0;
    n = std::strtoull(value, &end, 10);
    return *end == '\0' && errno == 0 && n <= most;
}

bool threads_value(Program const& p, char const* value, unsigned& threads)
{
    unsigned long long n = 0;
    if (!whole_number(value, 1024, n)) {
        std::fprintf(stderr, "%s: --threads %s: not a number from 0 to 1024\n%s", p.name, value, p.usage);
        return false;
    }
    // Reached only with n at most 1024, so the cast loses nothing; on failure threads keeps its
    // old value.
    threads = static_cast<unsigned>(n);
    return true;
}

}  // namespace pkt64::cli
