// pkt64dump in_file_name: checks and prints every packet of a file, one line
// each, on standard output.
#include "dump.h"

#include "cli.h"

#include <cstdio>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#define PKT64_FSTAT _fstat
#define PKT64_STAT_T struct _stat
#define PKT64_FILENO _fileno
#else
#define PKT64_FSTAT fstat
#define PKT64_STAT_T struct stat
#define PKT64_FILENO fileno
#endif

namespace {

// A regular file can be read ahead in large blocks; a pipe or device is read
// as its packets arrive.
bool is_regular_file(std::FILE* f)
{
    PKT64_STAT_T st{};
    return PKT64_FSTAT(PKT64_FILENO(f), &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
}

// The stream's buffer for a pipe or device, which is read a packet at a time:
// few large reads. A regular file is read in blocks larger than the default
// buffer, which the stream then reads straight into the caller's memory.
char in_buffer[std::size_t{1} << 18];

}  // namespace

int main(int argc, char** argv)
{
    using pkt64::cli::finish_stdout;
    using pkt64::dump::DumpEnd;

    // The read loop writes whole blocks itself; a second buffer would only
    // copy them again.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    if (argc < 2) {
        std::printf("usage: %s in_file_name\n", pkt64::cli::program_name(argc, argv, "pkt64dump"));
        return finish_stdout(1);
    }
    char const* const name = argv[1];
    std::FILE* const in = std::fopen(name, "rb");
    if (in == nullptr) {
        std::printf("No file opened %s\n", name);
        return finish_stdout(1);
    }
    pkt64::dump::Mode const mode{is_regular_file(in), pkt64::cli::stdout_is_terminal()};
    if (!mode.whole_file) std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    switch (pkt64::dump::dump_packets(in, stdout, mode)) {
    case DumpEnd::end_of_input: std::fclose(in); return finish_stdout(0);
    case DumpEnd::sync_error: return finish_stdout(1);
    case DumpEnd::read_error: std::printf("Read error %s\n", name); return finish_stdout(1);
    case DumpEnd::write_error: break;
    }
    return finish_stdout(1);
}
