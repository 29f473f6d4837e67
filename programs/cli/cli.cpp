#include "cli.h"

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
    bool const flush_failed = std::fflush(f) != 0;
    bool const close_failed = std::fclose(f) != 0;
    return !failed_before && !flush_failed && !close_failed;
}

int finish_stdout(int status)
{
    if (finish_stream(stdout)) return status;
    std::fputs("Write error on standard output\n", stderr);
    return 1;
}

}  // namespace pkt64::cli
