// pkt64dump in_file_name: checks and prints every packet of a file, one line
// each, on standard output.
#include "dump.h"

#include "cli.h"

#include <pkt64/reader.h>

#include <cstdio>

namespace {

// The stream's buffer for a pipe or device where the reader reads through
// the stream a packet at a time (where the C library does not tell what a
// stream holds): few large reads. Elsewhere the reader reads the descriptor
// itself and this buffer stays empty. A regular file is read in blocks
// larger than the default buffer, which the stream then reads straight into
// the caller's memory.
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
    pkt64::dump::Mode const mode{pkt64::read_mode_for(in) == pkt64::ReadMode::blocks, pkt64::cli::stdout_is_terminal(),
                                 pkt64::cli::stdout_is_pipe()};
    if (!mode.whole_file) std::setvbuf(in, in_buffer, _IOFBF, sizeof in_buffer);
    switch (pkt64::dump::dump_packets(in, stdout, mode)) {
    case DumpEnd::end_of_input: std::fclose(in); return finish_stdout(0);
    case DumpEnd::sync_error: return finish_stdout(1);
    case DumpEnd::read_error: std::printf("Read error %s\n", name); return finish_stdout(1);
    case DumpEnd::write_error: break;
    }
    return finish_stdout(1);
}
